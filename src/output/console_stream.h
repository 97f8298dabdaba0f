// The console text of a run and everything else the program prints on its
// standard output, written through a descriptor whose every write is
// checked.
//
// A write that fails is remembered with its errno and the stream turns bad;
// what is printed after that is dropped.  The caller decides what the
// failure means: a reader that closed the pipe (EPIPE) only ends the console
// text, a full disk or a size limit loses output and is reported.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

namespace ufp {

class fd_streambuf final : public std::streambuf {
public:
    explicit fd_streambuf(int fd) : fd_(fd) {}
    ~fd_streambuf() override;
    fd_streambuf(const fd_streambuf&) = delete;
    fd_streambuf& operator=(const fd_streambuf&) = delete;
    int error() const { return error_; }  // errno of the first failed write, or 0
    int fd() const { return fd_; }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    int fd_;
    int error_ = 0;
    std::string pending_;
};

// An output stream on `fd` (not closed by the stream unless `owned`).
class fd_ostream final : public std::ostream {
public:
    explicit fd_ostream(int fd, bool owned = false);
    ~fd_ostream() override;
    int error() const { return buf_.error(); }

private:
    fd_streambuf buf_;
    bool owned_;
};

// The errno of the first failed write to `out`: that of its descriptor for
// an fd_ostream, EIO for another stream that turned bad, 0 when every write
// succeeded or the stream has no buffer (discards what it is given).
// Flushes `out` first.
int stream_write_error(std::ostream& out);

}  // namespace ufp
