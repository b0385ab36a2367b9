/*
 * Reads regular files under a size cap, and replaces files by filling a hidden sibling and
 * renaming it over the target. Reading goes from the open, through a type check on the descriptor,
 * to the one chunk loop that the whole-file and text readers build on. Saving goes from
 * AtomicFile::create, through writes to its descriptor or by another process to its temporary
 * path, to commit, which flushes if asked, closes and renames in that order. A process-wide set of
 * temporary names, guarded by one mutex, lets watchers recognise saves under way.
 */
#include "support/files.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "support/utf8.hpp"

namespace support {

namespace {

// The file-creation mask, read without changing it (umask(2) would, racing other threads).
mode_t current_umask() {
    // The "e" opens the stream close-on-exec, so a child started meanwhile by another thread does
    // not inherit it.
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (!status)
        return 022;
    char line[256];
    // Stays in force when the status file has no such field.
    mode_t mask = 022;
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "Umask:", 6) == 0) {
            // The field is octal text: "Umask:" followed by a tab and 0022 gives 022, as strtoul
            // skips the tab.
            mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8));
            break;
        }
    }
    std::fclose(status);
    return mask;
}

Status sync_descriptor(int fd) {
    while (::fsync(fd) != 0) {
        // Pipes, sockets and some special file systems cannot be synced; nothing is lost by skipping them.
        if (errno == EINVAL || errno == EROFS)
            return {};
        if (errno != EINTR)
            return fail_errno();
    }
    return {};
}

} // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // The source is emptied before the old descriptor here is closed, so two objects do not own
    // one descriptor at any point.
    if (this != &other)
        reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    // The result of close is dropped. A caller that must learn of a late write error takes the
    // descriptor out with release and closes it itself, as AtomicFile::commit does.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

std::unexpected<Error> fail_errno() {
    // Copied first, since building the message may allocate and change errno.
    const int error = errno;
    return std::unexpected(Error(errno_text(error), error));
}

Result<UniqueFd> open_regular_file(const std::filesystem::path& path) {
    // O_NOCTTY keeps a terminal at this path from becoming the controlling terminal before the
    // type check below turns it away.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd)
        return fail_errno();
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return fail_errno();
    // Opening a directory with O_RDONLY succeeds, so the error has to be made here.
    if (S_ISDIR(info.st_mode))
        return fail(errno_text(EISDIR));
    if (!S_ISREG(info.st_mode))
        return fail("not a regular file");
    // Reads of a regular file never block anyway; clearing the flag keeps later readers conventional.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

Status read_chunks(int fd, std::uint64_t cap, const std::function<void(std::string_view)>& sink) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return fail_errno();
    const auto too_large = [cap] { return fail("file is larger than {} bytes", cap); };
    // A size of 0 proves nothing, as files under /proc report it and still have content; the loop
    // below therefore counts for itself.
    if (info.st_size > 0 && static_cast<std::uint64_t>(info.st_size) > cap)
        return too_large();
    std::uint64_t total = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail_errno();
        }
        if (n == 0)
            return {};
        total += static_cast<std::uint64_t>(n);
        // Tested before the piece is handed over: with a cap of 100 and pieces of 60 and 50 bytes,
        // the total of 110 withholds the second, but the sink has already had the first.
        if (total > cap)
            return too_large();
        sink(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
}

Result<std::string> read_all(int fd, std::uint64_t cap) {
    std::string bytes;
    struct stat info {};
    // Only spares regrowth. A failed fstat is left for read_chunks to report, and a size above the
    // cap reserves nothing.
    if (::fstat(fd, &info) == 0 && info.st_size > 0 && static_cast<std::uint64_t>(info.st_size) <= cap)
        bytes.reserve(static_cast<std::size_t>(info.st_size));
    PW_CHECK(read_chunks(fd, cap, [&bytes](std::string_view piece) { bytes.append(piece); }));
    return bytes;
}

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t cap) {
    const UniqueFd fd = PW_TRY(open_regular_file(path));
    return read_all(fd.get(), cap);
}

Result<std::string> read_text_file(const std::filesystem::path& path, std::uint64_t cap) {
    std::string text = PW_TRY(read_file(path, cap));
    // Checked on the whole text, since a multi-byte character can straddle two pieces of
    // read_chunks.
    if (!utf8::is_valid(text))
        return fail("stream did not contain valid UTF-8");
    return text;
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail_errno();
        }
        // After a short write of 3 bytes out of 10, the loop goes on with the other 7. On an error
        // the bytes already written stay written, and the caller is not told how many.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

namespace {

// The names of this process's AtomicFile temporary files that are not yet renamed or removed. A name is
// listed before its file is made, so that no moment of the file's life escapes the list.
std::mutex in_progress_mutex;
// Every caller holds in_progress_mutex while it uses the returned reference.
std::set<std::string>& in_progress() {
    static std::set<std::string> files;
    return files;
}

bool list_in_progress(const std::string& name) {
    std::lock_guard lock(in_progress_mutex);
    // False when the name is already listed, even for a file in another directory, as the set
    // holds bare names.
    return in_progress().insert(name).second;
}

void unlist_in_progress(const std::string& name) {
    std::lock_guard lock(in_progress_mutex);
    in_progress().erase(name);
}

// Six random letters or digits.
std::string random_letters() {
    // atomic_file_targets accepts only letters and digits in these six places, so the two must
    // change together.
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread, seeded on first use, so that concurrent saves need no lock here.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::string letters(6, ' ');
    for (char& c : letters)
        c = alphabet[generator() % alphabet.size()];
    return letters;
}

} // namespace

Result<AtomicFile> AtomicFile::create(const std::filesystem::path& target, std::optional<mode_t> mode) {
    // c_str() would end at the null byte and name a different file.
    if (target.native().find('\0') != std::string::npos)
        return fail(errno_text(EINVAL));
    if (!mode) {
        struct stat info {};
        // stat follows a symbolic link, so the mode comes from the file behind it, although commit
        // replaces the link itself.
        if (::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            mode = info.st_mode & 07777;
        else
            mode = 0666 & ~current_umask();
    }

    // "photo.tar.gz" splits into "photo.tar" and ".gz"; ".profile" counts as a name without an
    // extension.
    std::string extension = target.extension().native();
    std::string name = target.filename().native();
    name.resize(name.size() - extension.size());
    // The temporary name adds 8 bytes to the target's: for a target name near the system's limit the name
    // part is shortened (the extension too, if even that is not enough), so every file that can be read can
    // also be saved.
    constexpr std::size_t added = std::string_view(".").size() + std::string_view(".XXXXXX").size();
    if (added + extension.size() > NAME_MAX)
        extension.clear();
    // With a 250-byte name part and ".txt", 8 + 250 + 4 is 262, so on Linux, where NAME_MAX is
    // 255, the name part is cut to 243 bytes.
    if (added + name.size() + extension.size() > NAME_MAX)
        name.resize(NAME_MAX - added - extension.size());
    AtomicFile file;
    file.target_ = target;
    for (int attempt = 0;; ++attempt) {
        std::string temp_name = "." + name + "." + random_letters() + extension;
        // A name this process already uses costs only a new draw, before the disk is touched.
        if (!list_in_progress(temp_name))
            continue;
        // Beside the target, so that the rename stays within one directory. A relative target
        // gives a relative name, so the working directory must not change before commit.
        const std::filesystem::path temp = target.parent_path() / temp_name;
        // Created exclusively (never through a link), so a planted link or file is never adopted.
        int fd = -1;
        int error = 0;
        CleanupEntry cleanup = CleanupEntry::create(temp, [&] {
            fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            // Saved at once, because whatever runs before the test below may change errno.
            error = errno;
            return fd >= 0;
        });
        if (fd < 0) {
            unlist_in_progress(temp_name);
            // Only a name clash is worth another draw, and attempt 100 is the last.
            if (error == EEXIST && attempt < 100)
                continue;
            // fail_errno reads errno, which unlisting may have changed.
            errno = error;
            return fail_errno();
        }
        // Once these members are set, the destructor of `file` undoes everything, so a failing
        // fchmod below needs no cleanup of its own.
        file.listed_name_ = std::move(temp_name);
        file.cleanup_ = std::move(cleanup);
        file.temp_path_ = temp;
        file.fd_.reset(fd);
        break;
    }
    // The file was opened with 0600 and gets its final mode here. fchmod does not apply the
    // creation mask, which is why the default mode above is masked by hand.
    if (::fchmod(file.fd_.get(), *mode) != 0)
        return fail_errno();
    return file;
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
    if (this != &other) {
        // The unfinished file held here is removed first; otherwise its path would be lost and the
        // file left behind.
        discard();
        target_ = std::move(other.target_);
        // A moved-from path has an unspecified value, so the source is emptied explicitly; a path
        // left in it would make its destructor unlink the file now owned here.
        temp_path_ = std::exchange(other.temp_path_, {});
        fd_ = std::move(other.fd_);
        listed_name_ = std::exchange(other.listed_name_, {});
        cleanup_ = std::move(other.cleanup_);
    }
    return *this;
}

Status AtomicFile::commit(Durability durability) {
    // Already committed, discarded or moved from.
    if (temp_path_.empty())
        return fail(errno_text(EBADF));
    const bool synced = durability == Durability::synced;
    auto finish = [&]() -> Status {
        if (synced) {
            if (!fd_) {
                // Another writer filled the file: open it again to flush what it wrote.
                fd_.reset(::open(temp_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
                if (!fd_)
                    return fail_errno();
            }
            PW_CHECK(sync_descriptor(fd_.get()));
        }
        // A delayed write error (a full disk over NFS, for one) shows up only when closing.
        if (fd_ && ::close(fd_.release()) != 0 && errno != EINTR)
            return fail_errno();
        // Comes after the flush, so that in a synced commit the target's name does not point at
        // content that is not yet on the disk.
        if (::rename(temp_path_.c_str(), target_.c_str()) != 0)
            return fail_errno();
        unlist();
        cleanup_.release();
        return {};
    };
    // Any failed step leads here. `done` already holds its message, so discard may change errno.
    if (auto done = finish(); !done) {
        discard();
        return done;
    }
    // Marks the file as committed: the destructor's discard then finds nothing to unlink.
    temp_path_.clear();
    if (synced) {
        // Make the rename itself durable; a directory that cannot be synced loses nothing already written.
        const std::filesystem::path directory = target_.has_parent_path() ? target_.parent_path() : ".";
        UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir)
            (void)::fsync(dir.get());
    }
    return {};
}

void AtomicFile::discard() noexcept {
    fd_.reset();
    // Unlinked before it is unlisted, so a watcher does not meet the file under an unlisted name.
    if (!temp_path_.empty())
        ::unlink(temp_path_.c_str());
    temp_path_.clear();
    unlist();
    cleanup_.release();
}

void AtomicFile::unlist() noexcept {
    if (listed_name_.empty())
        return;
    unlist_in_progress(listed_name_);
    listed_name_.clear();
}

bool atomic_file_in_progress(const std::filesystem::path& path) {
    std::lock_guard lock(in_progress_mutex);
    // The directory is ignored, in keeping with the bare names in the set.
    return in_progress().contains(path.filename().native());
}

// For a target whose name create had to shorten, this can only give the shortened name.
std::vector<std::filesystem::path> atomic_file_targets(const std::filesystem::path& temporary) {
    std::vector<std::filesystem::path> targets;
    const std::string file = temporary.filename().native();
    if (file.size() < 2 || file.front() != '.')
        return targets;
    const std::string_view rest = std::string_view(file).substr(1);
    constexpr std::size_t random_length = 6;
    // isalnum is undefined for negative values, which a plain char can hold.
    const auto is_random = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    // Tries each dot as the one before the random part. For ".a.b.Ab12Cd.txt" the first gives
    // "b.Ab12", refused for its dot; the second gives "Ab12Cd" and so the target "a.b.txt".
    for (std::size_t dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.', dot + 1)) {
        if (dot == 0 || rest.size() < dot + 1 + random_length)
            continue;
        const std::string_view random = rest.substr(dot + 1, random_length);
        const std::string_view extension = rest.substr(dot + 1 + random_length);
        if (!std::all_of(random.begin(), random.end(), is_random))
            continue;
        std::filesystem::path target = temporary.parent_path() / std::string(rest.substr(0, dot));
        // += appends without a separator, where / would start a new path component.
        target += std::string(extension);
        // The temporary name ends in the target's own extension, no more and no less.
        if (target.extension().native() == extension)
            targets.push_back(std::move(target));
    }
    return targets;
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             std::optional<mode_t> mode, Durability durability) {
    AtomicFile file = PW_TRY(AtomicFile::create(path, mode));
    // When the write fails, the function returns here and the destructor of `file` removes the
    // temporary file.
    PW_CHECK(file.write(bytes));
    return file.commit(durability);
}

} // namespace support
