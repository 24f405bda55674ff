// A private temporary folder for one test, removed with everything in it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace nimbal::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nimbal-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec && !path_.empty()) {
      // A tree too deep to be named by full paths goes through handles.
      int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (fd >= 0) {
        RemoveBelow(fd);
        ::close(fd);
      }
      ::rmdir(path_.c_str());
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes a file (creating its folders) with exactly these bytes.
  void Write(const std::string& relative, const std::string& contents) const {
    std::filesystem::path p = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << contents;
  }

  // The bytes of a file, or "" when it is missing.
  std::string Read(const std::string& relative) const {
    std::ifstream in(std::filesystem::path(path_) / relative, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  bool Exists(const std::string& relative) const {
    return std::filesystem::exists(std::filesystem::path(path_) / relative);
  }

  // Folders of 200 "D"s one in another below `relative` until the last
  // one's full path is longer than `length` bytes, with the file `name`
  // (holding `contents`) in it. Such paths cannot be opened by name, so the
  // chain is made through the folders' handles. Returns the number of
  // folders made, 0 on failure.
  int WriteDeep(const std::string& relative, size_t length, const std::string& name,
                const std::string& contents) const {
    std::filesystem::create_directories(std::filesystem::path(path_) / relative);
    const std::string component(200, 'D');
    std::string deep = path_ + "/" + relative;
    int fd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY);
    int made = 0;
    while (fd >= 0 && deep.size() <= length) {
      int next = ::mkdirat(fd, component.c_str(), 0755) == 0
                     ? ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY)
                     : -1;
      ::close(fd);
      fd = next;
      deep += "/" + component;
      ++made;
    }
    if (fd < 0) return 0;
    int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::close(fd);
    if (file < 0) return 0;
    bool written = ::write(file, contents.data(), contents.size()) ==
                   static_cast<ssize_t>(contents.size());
    ::close(file);
    return written ? made : 0;
  }

 private:
  // Removes everything below an open folder, by names relative to it.
  static void RemoveBelow(int fd) {
    DIR* d = ::fdopendir(::dup(fd));
    if (d == nullptr) return;
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") entries.emplace_back(name, e->d_type == DT_DIR);
    }
    ::closedir(d);
    for (const auto& [name, folder] : entries) {
      if (folder) {
        int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (child >= 0) {
          RemoveBelow(child);
          ::close(child);
        }
      }
      (void)::unlinkat(fd, name.c_str(), folder ? AT_REMOVEDIR : 0);
    }
  }

  std::string path_;
};

}  // namespace nimbal::testing
