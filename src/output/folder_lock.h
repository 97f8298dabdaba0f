// One run per output folder.  A run locks the folder before it creates any
// output file: an exclusive flock on the folder itself, held on an open
// descriptor of it, and the file `.ufpbox.lock` there names the run's
// process.  The kernel releases the lock when the process ends, however it
// ends; the file stays.  Deleting the file does not free the folder.
#pragma once

#include <filesystem>
#include <string>

namespace ufp {

class folder_lock {
public:
    static constexpr const char* file_name = ".ufpbox.lock";

    folder_lock() = default;
    ~folder_lock();
    folder_lock(const folder_lock&) = delete;
    folder_lock& operator=(const folder_lock&) = delete;

    // Locks `dir`.  False with `error` naming the folder, and the other run's
    // process id when another run holds it.
    bool acquire(const std::filesystem::path& dir, std::string& error);

    bool held() const { return fd_ >= 0; }

    // False with `error` when the folder was removed.
    bool check_linked(std::string& error) const;

private:
    int fd_ = -1;      // the lock file
    int dir_fd_ = -1;  // the folder, locked
    std::filesystem::path dir_;
};

}  // namespace ufp
