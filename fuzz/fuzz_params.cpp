// Fuzz target of the run-parameter reader.  Every input must either give a
// finite number or a fault; a number read back from its list-format echo must
// be the same double.  The reader may look only at its 16-character buffer:
// the buffer is placed at the very end of a heap block so that AddressSanitizer
// catches any read past it.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "driver/params.h"

using namespace ufp;

namespace {

void check(const read_result& r) {
    if (r.ok() && !std::isfinite(r.value)) std::abort();
}

void check_echo(const read_result& r) {
    if (!r.ok()) return;
    std::string field = list_real(r.value);
    if (field.size() != 26) std::abort();
    const auto b = field.find_first_not_of(' ');
    const auto e = field.find_last_not_of(' ');
    const read_result back = parse_real_token(std::string_view(field).substr(b, e - b + 1));
    if (!back.ok() || std::memcmp(&back.value, &r.value, sizeof(double)) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The buffer as the reader sees it, with nothing readable after it.
    auto block = std::make_unique<char[]>(param_buffer_len);
    char(&buf)[param_buffer_len] = *reinterpret_cast<char(*)[param_buffer_len]>(block.get());
    std::memset(buf, ' ', param_buffer_len);
    std::memcpy(buf, data, size < param_buffer_len ? size : param_buffer_len);
    const read_result r = read_free_real(buf);
    check(r);
    check_echo(r);
    (void)show_buffer(buf);

    // The same bytes as an environment value (up to the first NUL).
    const std::string text(reinterpret_cast<const char*>(data), size);
    fill_param_buffer(text.c_str(), buf);
    check(read_free_real(buf));

    // And as a command-line token of any length.
    const read_result t = parse_real_token(text);
    check(t);
    check_echo(t);
    return 0;
}
