#include "manifest/json_text.h"

#include <cstdint>

namespace ufp {

namespace {

using json = nlohmann::ordered_json;

// The length of the valid UTF-8 sequence at t[i], or 0.
std::size_t utf8_sequence(std::string_view t, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(t[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    std::uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        cp = c & 0x1fu;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        cp = c & 0x0fu;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        cp = c & 0x07u;
    } else {
        return 0;
    }
    if (i + n > t.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xc0u) != 0x80u) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3fu);
    }
    const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    const bool surrogate = cp >= 0xd800 && cp <= 0xdfff;
    if (overlong || surrogate || cp > 0x10ffff) return 0;
    return n;
}

}  // namespace

bool is_utf8(std::string_view t) {
    for (std::size_t i = 0; i < t.size();) {
        const std::size_t n = utf8_sequence(t, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_text(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    for (std::size_t i = 0; i < t.size();) {
        if (const std::size_t n = utf8_sequence(t, i); n != 0) {
            out.append(t.substr(i, n));
            i += n;
            continue;
        }
        // U+0080..U+00FF in two bytes.
        const auto c = static_cast<unsigned char>(t[i++]);
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
    return out;
}

std::string hex_bytes(std::string_view t) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string h;
    h.reserve(2 * t.size());
    for (const char ch : t) {
        const auto c = static_cast<unsigned char>(ch);
        h += digits[c >> 4];
        h += digits[c & 0x0f];
    }
    return h;
}

void put_text(json& obj, const std::string& key, std::string_view t) {
    obj[key] = utf8_text(t);
    if (!is_utf8(t)) obj[key + "_hex"] = hex_bytes(t);
}

void put_texts(json& obj, const std::string& key, const std::vector<std::string>& texts) {
    json list = json::array(), hex = json::array();
    bool all_utf8 = true;
    for (const std::string& t : texts) {
        list.push_back(utf8_text(t));
        hex.push_back(hex_bytes(t));
        all_utf8 = all_utf8 && is_utf8(t);
    }
    obj[key] = std::move(list);
    if (!all_utf8) obj[key + "_hex"] = std::move(hex);
}

std::string get_text(const json& obj, const std::string& key) {
    const auto hex = obj.find(key + "_hex");
    if (hex == obj.end() || !hex->is_string()) return obj.at(key).get<std::string>();
    const std::string& h = hex->get_ref<const std::string&>();
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::string t;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        t += static_cast<char>(digit(h[i]) * 16 + digit(h[i + 1]));
    return t;
}

}  // namespace ufp
