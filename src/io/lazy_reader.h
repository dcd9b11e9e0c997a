// Read-only, on-demand access to the 2-D matrices of an HDF5 file.
//
// A `lazy_file` keeps one file open for the matrices read from it. It notices
// when the process has forked since it was opened (the child reopens the file
// for itself) and when the file at its path has been replaced or rewritten
// (reads then fail instead of mixing old and new contents).
//
// A `lazy_matrix` gathers any rows, in any order, with a column range. For
// whole-row chunks compressed with deflate, every chunk holding a requested
// row is read once, straight from the file, and inflated on all threads into
// the result; other layouts go through the library's hyperslab reads.
// Both are safe to use from several threads: each operation holds the file's
// lock for its duration, stop and progress checks included. So a thread that
// already holds it (a progress hook running inside a read) and code called
// back from inside any operation never wait for it: they get
// std::runtime_error instead of a deadlock. A child forked while another
// thread held the lock finds it free, and the state that thread may have left
// half-changed (open handles, chunk tables, cached chunks) is dropped and
// made anew by the next operation.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/array.h"
#include "io/file_identity.h"
#include "io/h5_handle.h"

namespace veltrax {

class lazy_file {
public:
    /// Opens `path` read-only; `routine` names the operation in storage errors
    /// ("<routine>(<path>): <detail>").
    lazy_file(std::string path, const std::string &routine);
    ~lazy_file();
    lazy_file(const lazy_file &) = delete;
    lazy_file &operator=(const lazy_file &) = delete;

    const std::string &path() const { return path_; }
    /// Never waits: answered without the lock.
    bool closed() const { return closed_.load(std::memory_order_acquire); }
    /// Releases the file; later operations fail with std::invalid_argument. Idempotent.
    void close();

    /// Runs fn(file id) with the file open and valid in this process, under the lock.
    template <class F> auto with_file(F &&fn) -> decltype(fn(hid_t())) {
        const hold lock(*this);
        ensure_current();
        return fn(file_.get());
    }

private:
    friend class lazy_matrix;
    friend struct lazy_file_registry;

    /// The file's lock for one operation (see the top of this header).
    class hold {
    public:
        explicit hold(const lazy_file &f);
        ~hold();
        hold(const hold &) = delete;
        hold &operator=(const hold &) = delete;

    private:
        const lazy_file &f_;
    };

    /// In a forked child, for a lock another thread held at the fork: frees
    /// it and forgets, without releasing them, the handles that thread used.
    void abandon_in_child() noexcept;

    /// Under the lock: fails when closed or replaced; reopens after a fork.
    void ensure_current();
    void open_now();
    void release() noexcept;
    /// The named dataset, opened once per process.
    hid_t dataset(const std::string &name);

    std::string path_;
    mutable std::mutex mu_;
    mutable std::atomic<std::thread::id> owner_{}; // the thread holding mu_
    h5::handle file_;
    std::map<std::string, h5::handle> datasets_;
    int fd_ = -1;
    pid_t pid_ = 0;
    file_identity identity_;
    std::atomic<bool> closed_{false};
    uint64_t epoch_ = 0; // advanced when abandoned state was dropped: matrices drop theirs
};

/// Element types of the matrices: int8 signals of scans, float32 of datasets.
enum class elem_kind { int8, float32 };

size_t elem_size(elem_kind k);

class lazy_matrix {
public:
    /// Opens the 2-D dataset `name`; another rank fails with std::runtime_error
    /// `rank_error`. With `absent_is_empty`, a missing dataset reads as 0 x 0.
    lazy_matrix(std::shared_ptr<lazy_file> file, std::string name, elem_kind kind, const std::string &rank_error,
                bool absent_is_empty = false);

    const std::shared_ptr<lazy_file> &file() const { return file_; }
    const std::string &name() const { return name_; }
    elem_kind kind() const { return kind_; }
    uint64_t rows() const { return rows_; }
    uint64_t cols() const { return cols_; }
    /// Chunk dimensions as stored; absent for contiguous storage.
    const std::optional<std::vector<uint64_t>> &chunks() const { return chunks_; }

    /// Decompressed chunks kept between reads (least recently used dropped
    /// first), so that reads walking through a few chunks decompress each once.
    /// 0 (the default) keeps none: memory stays bounded by the result.
    size_t cache_chunks() const;
    void set_cache_chunks(size_t n);

    /// Writes row rows[i] (each < rows()), columns col_start + j * col_step for
    /// j < ncols (all within the matrix), to out + i * ncols elements.
    /// Whether reads decode chunks straight from the file (decided by the
    /// layout at the first read; a chunk found unreadable that way turns it off).
    bool reads_chunks_directly();
    /// Chunks decoded by direct reads so far (cache hits not counted).
    uint64_t chunks_decoded() const;

    void read(const std::vector<uint64_t> &rows, int64_t col_start, int64_t col_step, uint64_t ncols,
              void *out);

private:
    struct chunk_loc {
        uint64_t addr = 0;
        uint64_t size = 0;
        unsigned mask = 0;
    };
    using chunk_buf = std::shared_ptr<unsigned char>; // one whole decoded chunk

    /// Under the lock: decides once whether chunks can be read directly.
    void prepare_direct(hid_t dset);
    /// The location of chunk k, looked up once; false when it cannot be read directly.
    bool locate(hid_t dset, uint64_t k);
    /// A direct read: the requested rows grouped by chunk, each group a cache
    /// hit or a chunk located in the file.
    struct group {
        uint64_t chunk, begin, end, last_local;
        chunk_buf hit, fresh;
    };
    struct direct_plan {
        std::vector<uint64_t> order; // request indices, grouped by chunk
        std::vector<group> groups;
        std::vector<char> keep; // groups whose decoded chunk goes into the cache
        std::vector<size_t> missed; // groups not in the cache, the one asked for last first
    };
    /// Library calls only; false when a chunk turns out not to be readable directly.
    bool plan_direct(hid_t dset, const std::vector<uint64_t> &rows, direct_plan &plan);
    /// Reads and inflates the planned chunks into `out` on all threads (no library calls).
    void decode_direct(direct_plan &plan, const std::vector<uint64_t> &rows, int64_t col_start, int64_t col_step,
                       uint64_t ncols, unsigned char *out);
    void read_library(hid_t dset, const std::vector<uint64_t> &rows, int64_t col_start, int64_t col_step,
                      uint64_t ncols, unsigned char *out);
    /// "rows 3144 to 4191": the rows chunk k holds.
    std::string chunk_rows_text(uint64_t k) const;
    chunk_buf cached(uint64_t chunk);
    void remember(uint64_t chunk, chunk_buf buf);

    std::shared_ptr<lazy_file> file_;
    std::string name_;
    elem_kind kind_;
    uint64_t rows_ = 0, cols_ = 0;
    std::optional<std::vector<uint64_t>> chunks_;

    bool prepared_ = false;
    bool direct_ = false;
    bool filtered_ = false;
    bool validated_ = false;
    uint64_t chunk_rows_ = 0;
    uint64_t max_stored_ = 0;
    std::vector<chunk_loc> table_;

    uint64_t epoch_ = 0; // the file's epoch this state belongs to
    /// Under the lock: drops the state a thread that vanished at a fork may have left half-changed.
    void follow_epoch() noexcept;

    uint64_t decoded_ = 0;
    size_t cache_capacity_ = 0;
    std::list<std::pair<uint64_t, chunk_buf>> cache_; // most recent first
};

} // namespace veltrax
