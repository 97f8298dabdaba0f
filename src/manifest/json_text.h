// Text of any bytes in JSON.  JSON holds Unicode text, but what the program
// stores (command lines, paths, run-parameter texts, messages) are bytes
// that need not be UTF-8.  Such a text is stored readably and losslessly:
// under its key as UTF-8 with each byte that is not part of a valid UTF-8
// sequence replaced by the character of the same number (its Latin-1
// reading), and under KEY_hex the raw bytes in hexadecimal.  A reader that
// wants the bytes takes KEY_hex when it is there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ufp {

// True when `t` is valid UTF-8 (no overlong forms, no surrogates).
bool is_utf8(std::string_view t);

// `t` with every byte outside a valid UTF-8 sequence read as Latin-1.
std::string utf8_text(std::string_view t);

// The bytes of `t` as lower-case hexadecimal, two digits a byte.
std::string hex_bytes(std::string_view t);

// Stores `t` under `key` of `obj`, and its bytes under KEY_hex when it is not
// UTF-8.
void put_text(nlohmann::ordered_json& obj, const std::string& key, std::string_view t);

// The same for a list of texts: KEY_hex is then the list of every text's
// bytes.
void put_texts(nlohmann::ordered_json& obj, const std::string& key,
               const std::vector<std::string>& texts);

// The bytes stored by put_text under `key` (throws as nlohmann::json does
// when the key is missing or not a string).
std::string get_text(const nlohmann::ordered_json& obj, const std::string& key);

}  // namespace ufp
