#pragma once

#include <nghttp2/nghttp2.h>

#include "httpc/base/error.h"

// libnghttp2, loaded the first time a connection negotiates HTTP/2: most runs speak HTTP/1.1, and
// linking it cost every start its share of the loader's work. The types and constants are the
// header's; only the calls go through this table.

namespace httpc::nghttp2_library {

// The functions of libnghttp2 that the HTTP/2 codec calls, each named as in the library without
// its "nghttp2_" prefix.
struct Functions {
  decltype(&::nghttp2_option_del) option_del = nullptr;
  decltype(&::nghttp2_option_new) option_new = nullptr;
  decltype(&::nghttp2_option_set_max_continuations) option_set_max_continuations = nullptr;
  decltype(&::nghttp2_option_set_max_outbound_ack) option_set_max_outbound_ack = nullptr;
  decltype(&::nghttp2_option_set_no_auto_window_update) option_set_no_auto_window_update = nullptr;
  decltype(&::nghttp2_session_callbacks_del) session_callbacks_del = nullptr;
  decltype(&::nghttp2_session_callbacks_new) session_callbacks_new = nullptr;
  decltype(&::nghttp2_session_callbacks_set_error_callback2) session_callbacks_set_error_callback2 =
      nullptr;
  decltype(&::nghttp2_session_callbacks_set_on_begin_headers_callback)
      session_callbacks_set_on_begin_headers_callback = nullptr;
  decltype(&::nghttp2_session_callbacks_set_on_data_chunk_recv_callback)
      session_callbacks_set_on_data_chunk_recv_callback = nullptr;
  decltype(&::nghttp2_session_callbacks_set_on_frame_recv_callback)
      session_callbacks_set_on_frame_recv_callback = nullptr;
  decltype(&::nghttp2_session_callbacks_set_on_frame_send_callback)
      session_callbacks_set_on_frame_send_callback = nullptr;
  decltype(&::nghttp2_session_callbacks_set_on_header_callback)
      session_callbacks_set_on_header_callback = nullptr;
  decltype(&::nghttp2_session_callbacks_set_on_invalid_frame_recv_callback)
      session_callbacks_set_on_invalid_frame_recv_callback = nullptr;
  decltype(&::nghttp2_session_callbacks_set_on_invalid_header_callback)
      session_callbacks_set_on_invalid_header_callback = nullptr;
  decltype(&::nghttp2_session_callbacks_set_on_stream_close_callback)
      session_callbacks_set_on_stream_close_callback = nullptr;
  decltype(&::nghttp2_session_check_request_allowed) session_check_request_allowed = nullptr;
  decltype(&::nghttp2_session_client_new2) session_client_new2 = nullptr;
  decltype(&::nghttp2_session_del) session_del = nullptr;
  decltype(&::nghttp2_session_find_stream) session_find_stream = nullptr;
  decltype(&::nghttp2_session_get_effective_recv_data_length)
      session_get_effective_recv_data_length = nullptr;
  decltype(&::nghttp2_session_get_remote_settings) session_get_remote_settings = nullptr;
  decltype(&::nghttp2_session_get_stream_effective_recv_data_length)
      session_get_stream_effective_recv_data_length = nullptr;
  decltype(&::nghttp2_session_mem_recv) session_mem_recv = nullptr;
  decltype(&::nghttp2_session_mem_send) session_mem_send = nullptr;
  decltype(&::nghttp2_session_set_local_window_size) session_set_local_window_size = nullptr;
  decltype(&::nghttp2_session_want_read) session_want_read = nullptr;
  decltype(&::nghttp2_strerror) strerror = nullptr;
  decltype(&::nghttp2_submit_request) submit_request = nullptr;
  decltype(&::nghttp2_submit_rst_stream) submit_rst_stream = nullptr;
  decltype(&::nghttp2_submit_settings) submit_settings = nullptr;
  decltype(&::nghttp2_submit_window_update) submit_window_update = nullptr;
};

// Loads the library on the first call, from any thread; later calls give the same answer. Fails
// with "cannot load libnghttp2.so.14: <the loader's reason>" on a broken installation.
const Result<Functions>& functions();

inline constexpr const char* kFileName = "libnghttp2.so.14";

}  // namespace httpc::nghttp2_library
