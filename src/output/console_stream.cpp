#include "output/console_stream.h"

#include <unistd.h>

#include <cerrno>

#include "output/file_io.h"

namespace ufp {

fd_streambuf::~fd_streambuf() { sync(); }

fd_streambuf::int_type fd_streambuf::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (error_ != 0) return traits_type::eof();
    pending_ += traits_type::to_char_type(c);
    return c;
}

std::streamsize fd_streambuf::xsputn(const char* s, std::streamsize n) {
    if (error_ != 0) return 0;
    pending_.append(s, static_cast<std::size_t>(n));
    return n;
}

int fd_streambuf::sync() {
    if (error_ != 0) return -1;
    if (pending_.empty()) return 0;
    error_ = write_all(fd_, pending_);
    pending_.clear();
    return error_ == 0 ? 0 : -1;
}

fd_ostream::fd_ostream(int fd, bool owned) : std::ostream(nullptr), buf_(fd), owned_(owned) {
    rdbuf(&buf_);
}

fd_ostream::~fd_ostream() {
    buf_.pubsync();
    if (owned_) ::close(buf_.fd());
}

int stream_write_error(std::ostream& out) {
    if (out.rdbuf() == nullptr) return 0;  // a stream that discards by design
    out.flush();
    if (const auto* fd = dynamic_cast<const fd_streambuf*>(out.rdbuf()); fd != nullptr)
        if (fd->error() != 0) return fd->error();
    return out.good() ? 0 : EIO;
}

}  // namespace ufp
