#pragma once

namespace httpc {

// Starts OpenSSL once per process, before anything else of it is used. OpenSSL reads its
// configuration file as it starts; a file that OPENSSL_CONF names and that is not a regular file
// (a FIFO nobody writes to, a terminal) would hold that read without end, so it is passed over,
// as OpenSSL passes over a file that does not exist.
void init_openssl();

// Loads libssl's error texts, which init_openssl() leaves out: a run without an error never
// needs them. Call before asking OpenSSL for the text of an error.
void load_openssl_error_texts();

}  // namespace httpc
