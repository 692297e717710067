#pragma once

// A scratch folder whose folders up to / only root may change, for tests of code that
// trusts what only root could have placed: beside the build when every folder above it is
// root's and closed to others, else in a fresh folder under / (a build under /tmp, which
// is open to all, would make every case there look placed by anyone). Removed, with all in
// it, when the object goes.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace testsupport {

class ClosedScratch {
  public:
    explicit ClosedScratch(const std::string& name) {
        const std::filesystem::path beside(QVD_BUILD_DIR);
        if (closedUpToRoot(beside)) {
            path_ = (beside / (name + "-" + std::to_string(::getpid()))).string();
            std::error_code ignored;
            std::filesystem::create_directories(path_, ignored);
            return;
        }
        std::string pattern = "/qvd-" + name + "-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            ::chmod(pattern.c_str(), 0755);
            path_ = pattern;
        }
    }
    ~ClosedScratch() {
        if (path_.empty())
            return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ClosedScratch(const ClosedScratch&) = delete;
    ClosedScratch& operator=(const ClosedScratch&) = delete;

    // Empty when no such folder could be made (not root).
    [[nodiscard]] const std::string& path() const { return path_; }

  private:
    static bool closedUpToRoot(std::filesystem::path folder) {
        std::error_code error;
        folder = std::filesystem::canonical(folder, error);
        if (error)
            return false;
        for (;;) {
            struct stat status {};
            if (::stat(folder.c_str(), &status) != 0 || status.st_uid != 0 ||
                (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
                return false;
            if (folder == folder.root_path())
                return true;
            folder = folder.parent_path();
        }
    }

    std::string path_;
};

}  // namespace testsupport
