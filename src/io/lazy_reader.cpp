#include "io/lazy_reader.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "base/array.h"
#include "base/interrupt.h"
#include "base/parallel.h"
#include "io/deflate_codec.h"
#include "io/read_exact.h"

namespace veltrax {

namespace {

[[noreturn]] void throw_changed(const std::string &path) {
    throw std::runtime_error("file changed since it was opened: " + path +
                             " (it was replaced, rewritten or removed); open it again to read the new contents");
}

hid_t memory_type(elem_kind k) { return k == elem_kind::int8 ? H5T_NATIVE_INT8 : H5T_NATIVE_FLOAT; }

/// One zlib inflater per thread, reused across chunks.
class inflater {
public:
    inflater() {
        if (inflateInit(&zs_) != Z_OK)
            throw std::bad_alloc();
    }
    ~inflater() { inflateEnd(&zs_); }
    inflater(const inflater &) = delete;
    inflater &operator=(const inflater &) = delete;

    /// Inflates the first `want` bytes of a stream that decodes to `full`
    /// bytes; stops early when only a prefix is wanted.
    bool prefix(const unsigned char *in, size_t in_size, unsigned char *out, size_t want, size_t full) {
        if (inflateReset(&zs_) != Z_OK)
            return false;
        zs_.next_in = const_cast<unsigned char *>(in);
        zs_.avail_in = static_cast<uInt>(in_size);
        zs_.next_out = out;
        zs_.avail_out = static_cast<uInt>(want);
        const int rc = inflate(&zs_, want == full ? Z_FINISH : Z_SYNC_FLUSH);
        if (want == full)
            return rc == Z_STREAM_END && zs_.total_out == full;
        return zs_.avail_out == 0 && (rc == Z_OK || rc == Z_BUF_ERROR || rc == Z_STREAM_END);
    }

private:
    z_stream zs_{};
};

/// Scratch bytes of one reading thread, kept from read to read (fresh memory
/// would be faulted in again each time) and never zero-filled: a file read or
/// a decoder writes them before they are used. Large ones are let go.
class scratch_bytes {
public:
    unsigned char *get(size_t n) {
        if (n > cap_) {
            p_.reset();
            p_.reset(new unsigned char[n]);
            cap_ = n;
        }
        return p_.get();
    }
    void trim() {
        if (cap_ > kKeep) {
            p_.reset();
            cap_ = 0;
        }
    }

private:
    static constexpr size_t kKeep = size_t(8) << 20;
    std::unique_ptr<unsigned char[]> p_;
    size_t cap_ = 0;
};

struct thread_scratch {
    scratch_bytes raw, chunk, whole;
    void trim() {
        raw.trim();
        chunk.trim();
        whole.trim();
    }
};

thread_local thread_scratch tls_scratch;

/// Copies the selected columns of one row.
inline void copy_columns(const unsigned char *row, int64_t col_start, int64_t col_step, uint64_t ncols, size_t es,
                         unsigned char *dst) {
    if (col_step == 1) {
        std::memcpy(dst, row + col_start * static_cast<int64_t>(es), ncols * es);
        return;
    }
    int64_t c = col_start;
    for (uint64_t j = 0; j < ncols; ++j, c += col_step)
        std::memcpy(dst + j * es, row + c * static_cast<int64_t>(es), es);
}

} // namespace

size_t elem_size(elem_kind k) { return k == elem_kind::int8 ? 1 : 4; }

// ---- the files' locks across fork ------------------------------------------------------

// Every file lock held or waited for, with its thread. A process forked while
// another thread holds one has only the forking thread: the lock would never
// be released, so the child frees it.
struct lazy_file_registry {
    struct entry {
        const lazy_file *file;
        std::thread::id thread;
    };
    static std::mutex &mutex() {
        static std::mutex *m = new std::mutex(); // never destroyed: used up to the process's end
        return *m;
    }
    static std::vector<entry> &entries() {
        static auto *v = new std::vector<entry>();
        return *v;
    }

    static void before_fork() { mutex().lock(); }
    static void after_fork_in_parent() { mutex().unlock(); }
    static void after_fork_in_child() {
        new (&mutex()) std::mutex();
        const std::thread::id self = std::this_thread::get_id();
        std::vector<entry> &all = entries();
        // A file this thread holds (it forked from a hook inside a read) stays
        // as it is, even when other threads were waiting for it.
        auto mine = [&](const lazy_file *f) {
            return std::any_of(all.begin(), all.end(), [&](const entry &e) { return e.file == f && e.thread == self; });
        };
        for (const entry &e : all)
            if (e.thread != self && !mine(e.file))
                const_cast<lazy_file *>(e.file)->abandon_in_child();
        all.erase(std::remove_if(all.begin(), all.end(), [&](const entry &e) { return e.thread != self; }),
                  all.end());
    }

    static void add(const lazy_file *f) {
        static const bool once =
            pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
        (void)once;
        std::lock_guard<std::mutex> g(mutex());
        entries().push_back({f, std::this_thread::get_id()});
    }
    static void remove(const lazy_file *f) noexcept {
        std::lock_guard<std::mutex> g(mutex());
        std::vector<entry> &all = entries();
        const std::thread::id self = std::this_thread::get_id();
        for (size_t i = all.size(); i-- > 0;)
            if (all[i].file == f && all[i].thread == self) {
                all.erase(all.begin() + static_cast<std::ptrdiff_t>(i));
                return;
            }
    }
};

lazy_file::hold::hold(const lazy_file &f) : f_(f) {
    const std::thread::id self = std::this_thread::get_id();
    if (f.owner_.load(std::memory_order_acquire) == self)
        throw std::runtime_error("file is in use by the call running on this thread: " + f.path_);
    // Registered before it is taken: a fork in between must not leave the
    // child a held lock that nobody registered (freeing a free one is harmless).
    lazy_file_registry::add(&f);
    if (running_hook()) {
        if (!f.mu_.try_lock()) {
            lazy_file_registry::remove(&f);
            throw std::runtime_error("file is in use by another thread; a progress callback cannot wait for it: " +
                                     f.path_);
        }
    } else {
        f.mu_.lock();
    }
    f.owner_.store(self, std::memory_order_release);
}

lazy_file::hold::~hold() {
    f_.owner_.store(std::thread::id(), std::memory_order_release);
    f_.mu_.unlock();
    lazy_file_registry::remove(&f_);
}

void lazy_file::abandon_in_child() noexcept {
    new (&mu_) std::mutex();
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    // The handles belong to the parent's library state (the child reopens the
    // file anyway), and the map may be half-changed: both are left, not released.
    new (&file_) h5::handle();
    new (&datasets_) std::map<std::string, h5::handle>();
    fd_ = -1; // its number may be stale (that thread may have been closing it): left open
    ++epoch_;
}

// ---- lazy_file ------------------------------------------------------------------------

lazy_file::lazy_file(std::string path, const std::string &routine) : path_(std::move(path)) {
    h5::guard(routine, path_, [&] { open_now(); });
}

lazy_file::~lazy_file() { release(); }

void lazy_file::close() {
    const hold lock(*this);
    release();
    closed_.store(true, std::memory_order_release);
}

void lazy_file::release() noexcept {
    datasets_.clear();
    file_.reset();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void lazy_file::open_now() {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        const int err = errno;
        throw h5::os_error(err, path_, std::string("unable to open file: ") + std::strerror(err));
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        const int err = errno;
        release();
        throw h5::error(std::string("unable to stat file: ") + std::strerror(err));
    }
    identity_ = identity_of(st);
    try {
        file_ = h5::open_read_only(path_);
    } catch (...) {
        release();
        throw;
    }
    pid_ = ::getpid();
    // The library opened the path a second time: it must still be the file
    // whose descriptor is held.
    file_identity now;
    if (!identity_at(path_, now) || now != identity_) {
        release();
        throw_changed(path_);
    }
}

void lazy_file::ensure_current() {
    if (closed_)
        throw std::invalid_argument("I/O operation on closed file: " + path_);
    if (::getpid() != pid_) {
        // A forked child shares the parent's descriptor and library state:
        // it gets a file of its own, which must be the one the parent opened.
        const file_identity before = identity_;
        release();
        h5::guard("reopen", path_, [&] { open_now(); });
        if (identity_ != before) {
            release();
            closed_.store(true, std::memory_order_release);
            throw_changed(path_);
        }
        return;
    }
    file_identity now;
    if (!identity_at(path_, now) || now != identity_)
        throw_changed(path_);
}

hid_t lazy_file::dataset(const std::string &name) {
    auto it = datasets_.find(name);
    if (it == datasets_.end())
        it = datasets_.emplace(name, h5::make(H5Dopen2(file_, name.c_str(), H5P_DEFAULT), "H5Dopen2")).first;
    return it->second.get();
}

// ---- lazy_matrix ----------------------------------------------------------------------

lazy_matrix::lazy_matrix(std::shared_ptr<lazy_file> file, std::string name, elem_kind kind,
                         const std::string &rank_error, bool absent_is_empty)
    : file_(std::move(file)), name_(std::move(name)), kind_(kind) {
    file_->with_file([&](hid_t f) {
        if (absent_is_empty && !h5::exists(f, name_.c_str()))
            return 0; // no rows and no columns: nothing is ever read
        const hid_t dset = file_->dataset(name_);
        const std::vector<hsize_t> dims = h5::dimensions(dset);
        if (dims.size() != 2)
            throw std::runtime_error(rank_error);
        rows_ = dims[0];
        cols_ = dims[1];
        h5::handle dcpl = h5::make(H5Dget_create_plist(dset), "H5Dget_create_plist");
        if (H5Pget_layout(dcpl) == H5D_CHUNKED) {
            hsize_t cdims[2] = {0, 0};
            h5::check(H5Pget_chunk(dcpl, 2, cdims), "H5Pget_chunk");
            chunks_ = std::vector<uint64_t>{cdims[0], cdims[1]};
        }
        return 0;
    });
}

uint64_t lazy_matrix::chunks_decoded() const {
    const lazy_file::hold lock(*file_);
    return decoded_;
}

size_t lazy_matrix::cache_chunks() const {
    const lazy_file::hold lock(*file_);
    return cache_capacity_;
}

void lazy_matrix::set_cache_chunks(size_t n) {
    const lazy_file::hold lock(*file_);
    follow_epoch();
    cache_capacity_ = n;
    while (cache_.size() > cache_capacity_)
        cache_.pop_back();
}

lazy_matrix::chunk_buf lazy_matrix::cached(uint64_t chunk) {
    for (auto it = cache_.begin(); it != cache_.end(); ++it)
        if (it->first == chunk) {
            cache_.splice(cache_.begin(), cache_, it);
            return cache_.front().second;
        }
    return nullptr;
}

void lazy_matrix::remember(uint64_t chunk, chunk_buf buf) {
    if (cache_capacity_ == 0)
        return;
    cache_.emplace_front(chunk, std::move(buf));
    while (cache_.size() > cache_capacity_)
        cache_.pop_back();
}

void lazy_matrix::follow_epoch() noexcept {
    if (epoch_ == file_->epoch_)
        return;
    // Left, not released: a thread that vanished at a fork may have been changing them.
    new (&cache_) std::list<std::pair<uint64_t, chunk_buf>>();
    new (&table_) std::vector<chunk_loc>();
    prepared_ = direct_ = validated_ = false;
    epoch_ = file_->epoch_;
}

bool lazy_matrix::reads_chunks_directly() {
    const lazy_file::hold lock(*file_);
    return h5::guard("read", file_->path(), [&] {
        file_->ensure_current();
        follow_epoch();
        if (!prepared_)
            prepare_direct(file_->dataset(name_));
        return direct_;
    });
}

void lazy_matrix::read(const std::vector<uint64_t> &rows, int64_t col_start, int64_t col_step, uint64_t ncols,
                       void *out) {
    const lazy_file::hold lock(*file_);
    auto *dst = static_cast<unsigned char *>(out);
    // Library calls and the decoding are separate scopes of library use: a
    // child forked while another thread only decodes chunks can still use the library.
    direct_plan plan;
    const bool done = h5::guard("read", file_->path(), [&] {
        file_->ensure_current();
        follow_epoch();
        if (rows.empty() || ncols == 0)
            return true;
        const hid_t dset = file_->dataset(name_);
        if (!prepared_)
            prepare_direct(dset);
        if (direct_ && plan_direct(dset, rows, plan))
            return false;
        read_library(dset, rows, col_start, col_step, ncols, dst);
        return true;
    });
    if (done)
        return;
    try {
        decode_direct(plan, rows, col_start, col_step, ncols, dst);
    } catch (const h5::error &e) {
        throw std::runtime_error("read(" + file_->path() + "): " + e.detail());
    }
}

void lazy_matrix::prepare_direct(hid_t dset) {
    prepared_ = true;
    direct_ = false;
    table_.clear();
    if (!chunks_ || rows_ == 0 || cols_ == 0)
        return;
    const size_t es = elem_size(kind_);
    const uint64_t cr = (*chunks_)[0];
    // zlib takes at most 4 GiB per call.
    if ((*chunks_)[1] != cols_ || cr == 0 || cr > std::numeric_limits<uInt>::max() / (cols_ * es))
        return;
    try {
        h5::handle ftype = h5::make(H5Dget_type(dset), "H5Dget_type");
        if (h5::check(H5Tequal(ftype, memory_type(kind_)), "H5Tequal") <= 0)
            return;
        h5::handle dcpl = h5::make(H5Dget_create_plist(dset), "H5Dget_create_plist");
        const int nfilters = h5::check(H5Pget_nfilters(dcpl), "H5Pget_nfilters");
        if (nfilters > 1)
            return;
        if (nfilters == 1) {
            unsigned flags = 0, config = 0;
            size_t nelem = 0;
            char fname[16];
            if (H5Pget_filter2(dcpl, 0, &flags, &nelem, nullptr, sizeof fname, fname, &config) !=
                H5Z_FILTER_DEFLATE)
                return;
        }
        // Chunk addresses are offsets from the start of the file only
        // without a user block.
        h5::handle fcpl = h5::make(H5Fget_create_plist(file_->file_), "H5Fget_create_plist");
        hsize_t userblock = 0;
        h5::check(H5Pget_userblock(fcpl, &userblock), "H5Pget_userblock");
        if (userblock != 0)
            return;

        const uint64_t chunk_bytes = cr * cols_ * es;
        max_stored_ = std::max<uint64_t>(chunk_bytes, compressBound(static_cast<uLong>(chunk_bytes)));
        chunk_rows_ = cr;
        filtered_ = nfilters == 1;
        // Chunk locations are looked up as reads first need them.
        table_.assign((rows_ + cr - 1) / cr, chunk_loc{});
        direct_ = true;
    } catch (const h5::error &) {
        // Whatever this path cannot establish is left to the library's reads.
        H5Eclear2(H5E_DEFAULT);
    }
}

bool lazy_matrix::locate(hid_t dset, uint64_t k) {
    if (table_[k].size != 0)
        return true;
    const hsize_t offset[2] = {k * chunk_rows_, 0};
    haddr_t addr = HADDR_UNDEF;
    hsize_t size = 0;
    unsigned mask = 0;
    h5::check(H5Dget_chunk_info_by_coord(dset, offset, &mask, &addr, &size), "H5Dget_chunk_info_by_coord");
    // Unwritten chunks hold the fill value, which the library supplies.
    const uint64_t chunk_bytes = chunk_rows_ * cols_ * elem_size(kind_);
    if (addr == HADDR_UNDEF || size == 0 || size > max_stored_ || (!filtered_ && size != chunk_bytes))
        return false;
    const chunk_loc loc{static_cast<uint64_t>(addr), static_cast<uint64_t>(size), mask};
    if (!validated_) {
        // One chunk read both ways must agree before the file is read directly.
        std::vector<unsigned char> a(loc.size), b(loc.size);
        uint32_t filters = 0;
        h5::check(H5Dread_chunk(dset, H5P_DEFAULT, offset, &filters, a.data()), "H5Dread_chunk");
        if (!read_exact(file_->fd_, b.data(), b.size(), loc.addr) || a != b)
            return false;
        validated_ = true;
    }
    table_[k] = loc;
    return true;
}

std::string lazy_matrix::chunk_rows_text(uint64_t k) const {
    const uint64_t first = k * chunk_rows_;
    const uint64_t last = std::min(first + chunk_rows_, rows_) - 1;
    return first == last ? "row " + std::to_string(first)
                         : "rows " + std::to_string(first) + " to " + std::to_string(last);
}

bool lazy_matrix::plan_direct(hid_t dset, const std::vector<uint64_t> &rows, direct_plan &plan) {
    const uint64_t cr = chunk_rows_;
    // Requests grouped by chunk, in result order within each chunk.
    std::vector<uint64_t> &order = plan.order;
    order.resize(rows.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](uint64_t a, uint64_t b) { return rows[a] / cr < rows[b] / cr; });
    std::vector<group> &groups = plan.groups;
    for (uint64_t i = 0; i < order.size(); ++i) {
        const uint64_t k = rows[order[i]] / cr;
        const uint64_t local = rows[order[i]] - k * cr;
        if (groups.empty() || groups.back().chunk != k)
            groups.push_back(group{k, i, i, 0, nullptr, nullptr});
        group &g = groups.back();
        g.end = i + 1;
        g.last_local = std::max(g.last_local, local);
    }
    // Chunks decoded now are kept ahead of the cached ones this read used,
    // those asked for last first: a walk through the rows (a shuffled epoch
    // read a window at a time) goes on with them. Only as many as the cache
    // holds are decoded whole for it.
    std::vector<char> &keep = plan.keep;
    keep.assign(groups.size(), 0);
    std::vector<size_t> &missed = plan.missed;
    for (size_t gi = 0; gi < groups.size(); ++gi) {
        group &g = groups[gi];
        g.hit = cached(g.chunk);
        if (g.hit)
            continue;
        missed.push_back(gi);
        bool found = false;
        try {
            found = locate(dset, g.chunk);
        } catch (const h5::error &) {
            H5Eclear2(H5E_DEFAULT);
        }
        if (!found) {
            // A chunk this path cannot read: the library reads from now on.
            direct_ = false;
            cache_.clear();
            return false;
        }
    }
    // The last request of a group is its last entry (in result order within the chunk).
    std::sort(missed.begin(), missed.end(),
              [&](size_t a, size_t b) { return order[groups[a].end - 1] > order[groups[b].end - 1]; });
    for (size_t k = 0; k < std::min(missed.size(), cache_capacity_); ++k)
        keep[missed[k]] = 1;
    return true;
}

void lazy_matrix::decode_direct(direct_plan &plan, const std::vector<uint64_t> &rows, int64_t col_start,
                                int64_t col_step, uint64_t ncols, unsigned char *out) {
    const size_t es = elem_size(kind_);
    const uint64_t cr = chunk_rows_;
    const size_t row_bytes = static_cast<size_t>(cols_ * es);
    const size_t chunk_bytes = static_cast<size_t>(cr) * row_bytes;
    const size_t out_row = static_cast<size_t>(ncols * es);
    const bool full_cols = col_start == 0 && col_step == 1 && ncols == cols_;
    const std::vector<uint64_t> &order = plan.order;
    std::vector<group> &groups = plan.groups;
    const std::vector<char> &keep = plan.keep;
    const int fd = file_->fd_;
    // Decoded chunks for the cache: uninitialised, the decoder fills them whole.
    for (size_t gi = 0; gi < groups.size(); ++gi)
        if (keep[gi])
            groups[gi].fresh = shared_vec<unsigned char>::uninit(chunk_bytes).share();
    parallel_blocks(groups.size(), 2, [&](uint64_t gb, uint64_t ge) {
        inflater z;
        thread_scratch &buf = tls_scratch;
        struct trim_at_end {
            thread_scratch &b;
            ~trim_at_end() { b.trim(); }
        } trim{buf};
        for (uint64_t gi = gb; gi < ge; ++gi) {
            group &g = groups[gi];
            const unsigned char *base = nullptr;
            if (g.hit) {
                base = g.hit.get();
            } else {
                const bool kept = keep[gi] != 0;
                const uint64_t m = g.end - g.begin;
                // Rows 0..m-1 of the chunk asked for in a row of the result,
                // with every column: they are decoded straight into the result.
                bool straight = full_cols && !kept && g.last_local + 1 == m;
                for (uint64_t t = 0; straight && t < m; ++t)
                    straight = rows[order[g.begin + t]] == g.chunk * cr + t && order[g.begin + t] == order[g.begin] + t;
                const size_t want = kept ? chunk_bytes : static_cast<size_t>(g.last_local + 1) * row_bytes;
                unsigned char *target;
                if (straight) {
                    target = out + order[g.begin] * out_row;
                } else if (kept) {
                    target = g.fresh.get();
                } else {
                    target = buf.chunk.get(chunk_bytes);
                }
                const chunk_loc &loc = table_[g.chunk];
                const size_t raw_size = static_cast<size_t>(loc.size);
                unsigned char *raw = buf.raw.get(raw_size);
                if (!read_exact(fd, raw, raw_size, loc.addr))
                    throw h5::error("unable to read chunk " + std::to_string(g.chunk) + " of '" + name_ + "' (it holds " +
                                    chunk_rows_text(g.chunk) + "): " + std::strerror(errno));
                bool ok;
                if (filtered_ && !(loc.mask & 1u)) {
                    if (want * 3 < chunk_bytes) {
                        // A short prefix: zlib stops once it has it.
                        ok = z.prefix(raw, raw_size, target, want, chunk_bytes);
                    } else if (want == chunk_bytes || !straight) {
                        ok = deflate::decompress(raw, raw_size, es, target, chunk_bytes);
                    } else {
                        // The whole chunk (the fast decoder makes no prefixes), then its first rows.
                        unsigned char *whole = buf.whole.get(chunk_bytes);
                        ok = deflate::decompress(raw, raw_size, es, whole, chunk_bytes);
                        std::memcpy(target, whole, want);
                    }
                } else if ((ok = raw_size == chunk_bytes)) {
                    std::memcpy(target, raw, want);
                }
                if (!ok)
                    throw h5::error("chunk " + std::to_string(g.chunk) + " of '" + name_ + "' could not be decoded (it holds " +
                                    chunk_rows_text(g.chunk) + "); the file is damaged there");
                if (straight)
                    continue;
                base = target;
            }
            for (uint64_t t = g.begin; t < g.end; ++t) {
                const uint64_t i = order[t];
                copy_columns(base + (rows[i] - g.chunk * cr) * row_bytes, col_start, col_step, ncols, es,
                             out + i * out_row);
            }
        }
    });
    decoded_ += plan.missed.size();
    // The chunk asked for last ends up most recent.
    for (size_t k = plan.missed.size(); k-- > 0;) {
        group &g = groups[plan.missed[k]];
        if (g.fresh)
            remember(g.chunk, std::move(g.fresh));
    }
}

void lazy_matrix::read_library(hid_t dset, const std::vector<uint64_t> &rows, int64_t col_start, int64_t col_step,
                               uint64_t ncols, unsigned char *out) {
    const size_t es = elem_size(kind_);
    const size_t row_bytes = static_cast<size_t>(cols_ * es);
    std::vector<uint64_t> uniq(rows);
    std::sort(uniq.begin(), uniq.end());
    uniq.erase(std::unique(uniq.begin(), uniq.end()), uniq.end());
    std::vector<unsigned char> buf(matrix<unsigned char>::checked_size(uniq.size(), row_bytes));
    h5::handle file_space = h5::make(H5Dget_space(dset), "H5Dget_space");
    // One read per run of consecutive rows.
    for (size_t a = 0; a < uniq.size();) {
        check_interrupt();
        size_t b = a + 1;
        while (b < uniq.size() && uniq[b] == uniq[b - 1] + 1)
            ++b;
        const hsize_t start[2] = {uniq[a], 0};
        const hsize_t count[2] = {b - a, cols_};
        h5::check(H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start, nullptr, count, nullptr),
                  "H5Sselect_hyperslab");
        h5::handle mem_space = h5::make(H5Screate_simple(2, count, nullptr), "H5Screate_simple");
        h5::check(H5Dread(dset, memory_type(kind_), mem_space, file_space, H5P_DEFAULT, buf.data() + a * row_bytes),
                  "H5Dread");
        a = b;
    }
    const size_t out_row = static_cast<size_t>(ncols * es);
    for (size_t i = 0; i < rows.size(); ++i) {
        const size_t at = static_cast<size_t>(std::lower_bound(uniq.begin(), uniq.end(), rows[i]) - uniq.begin());
        copy_columns(buf.data() + at * row_bytes, col_start, col_step, ncols, es, out + i * out_row);
    }
}

} // namespace veltrax
