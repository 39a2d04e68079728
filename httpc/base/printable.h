#pragma once

namespace httpc::text_detail {

// Whether `code_point` is printable when shown to a person: a letter, mark, number, punctuation
// or symbol of Unicode, or the ASCII space. Other spaces, controls, format characters, surrogates,
// private-use and unassigned code points are not.
bool is_printable(char32_t code_point);

}  // namespace httpc::text_detail
