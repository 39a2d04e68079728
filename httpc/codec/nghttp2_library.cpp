/*
 * Binds the nghttp2 functions at run time into a table of pointers, so that a missing library
 * becomes an error value the caller can handle. The first call does the work, and each later call
 * returns the same stored result.
 */
#include "httpc/codec/nghttp2_library.h"

#include "httpc/base/shared_library.h"

namespace httpc::nghttp2_library {

// The library's symbols carry no version: each is bound by its plain name.
const Result<Functions>& functions() {
  // Initialisation of a local static runs once, even when threads race to the first call. A
  // failure is kept like a success: later calls return the same error without another attempt.
  static const Result<Functions> loaded = []() -> Result<Functions> {
    Functions found;
    SharedLibrary library(kFileName);
// The symbol's name is made from the member's, so that no function is bound to another's type.
#define HTTPC_BIND(member) library.bind("nghttp2_" #member, found.member)
    // For example, this line looks up "nghttp2_option_del" and passes found.option_del to receive
    // it. A member of Functions without a line here is not bound.
    HTTPC_BIND(option_del);
    HTTPC_BIND(option_new);
    HTTPC_BIND(option_set_max_continuations);
    HTTPC_BIND(option_set_max_outbound_ack);
    HTTPC_BIND(option_set_no_auto_window_update);
    HTTPC_BIND(session_callbacks_del);
    HTTPC_BIND(session_callbacks_new);
    HTTPC_BIND(session_callbacks_set_error_callback2);
    HTTPC_BIND(session_callbacks_set_on_begin_headers_callback);
    HTTPC_BIND(session_callbacks_set_on_data_chunk_recv_callback);
    HTTPC_BIND(session_callbacks_set_on_frame_recv_callback);
    HTTPC_BIND(session_callbacks_set_on_frame_send_callback);
    HTTPC_BIND(session_callbacks_set_on_header_callback);
    HTTPC_BIND(session_callbacks_set_on_invalid_frame_recv_callback);
    HTTPC_BIND(session_callbacks_set_on_invalid_header_callback);
    HTTPC_BIND(session_callbacks_set_on_stream_close_callback);
    HTTPC_BIND(session_check_request_allowed);
    HTTPC_BIND(session_client_new2);
    HTTPC_BIND(session_del);
    HTTPC_BIND(session_find_stream);
    HTTPC_BIND(session_get_effective_recv_data_length);
    HTTPC_BIND(session_get_remote_settings);
    HTTPC_BIND(session_get_stream_effective_recv_data_length);
    HTTPC_BIND(session_mem_recv);
    HTTPC_BIND(session_mem_send);
    HTTPC_BIND(session_set_local_window_size);
    HTTPC_BIND(session_want_read);
    HTTPC_BIND(strerror);
    HTTPC_BIND(submit_request);
    HTTPC_BIND(submit_rst_stream);
    HTTPC_BIND(submit_settings);
    HTTPC_BIND(submit_window_update);
#undef HTTPC_BIND
    // The binds above are not checked one by one; this single check must follow the last of them,
    // so that a partly filled table is not returned.
    if (Result<void> bound = library.outcome(); !bound) {
      return std::unexpected(bound.error());
    }
    return found;
  }();
  // The reference is to static storage, so it stays valid after the return.
  return loaded;
}

}  // namespace httpc::nghttp2_library
