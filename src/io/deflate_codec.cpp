#include "io/deflate_codec.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace veltrax::deflate {

namespace {

// The level recorded in the files' deflate filter; libdeflate's level 3 gives
// streams as small as zlib's level 3.
constexpr int kLibdeflateLevel = 3;
// ISA-L's levels all compress A-scans slightly smaller than zlib level 3 and
// about as fast; level 3's streams decode fastest.
constexpr int kIsalLevel = 3;
constexpr size_t kIsalLevelBuf = ISAL_DEF_LVL3_DEFAULT;

struct compressor_deleter {
    void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};
struct decompressor_deleter {
    void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
};

libdeflate_compressor *thread_compressor() {
    thread_local std::unique_ptr<libdeflate_compressor, compressor_deleter> c;
    if (!c) {
        c.reset(libdeflate_alloc_compressor(kLibdeflateLevel));
        if (!c)
            throw std::bad_alloc();
    }
    return c.get();
}

libdeflate_decompressor *thread_decompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, decompressor_deleter> d;
    if (!d) {
        d.reset(libdeflate_alloc_decompressor());
        if (!d)
            throw std::bad_alloc();
    }
    return d.get();
}

/// ISA-L's stream state is large (hash tables and history), so each thread
/// keeps one on the heap instead of building it on the stack per chunk.
struct isal_state {
    isal_zstream stream;
    inflate_state inflate;
    std::vector<uint8_t> level_buf = std::vector<uint8_t>(kIsalLevelBuf);
};

isal_state &thread_isal() {
    thread_local std::unique_ptr<isal_state> s;
    if (!s)
        s = std::make_unique<isal_state>();
    return *s;
}

size_t libdeflate_compress(const void *in, size_t n, void *out, size_t cap) {
    const size_t produced = libdeflate_zlib_compress(thread_compressor(), in, n, out, cap);
    if (produced == 0)
        throw std::length_error("deflate: output buffer too small");
    return produced;
}

/// 0 when the stream does not fit in `cap` (incompressible input).
size_t isal_compress(const void *in, size_t n, void *out, size_t cap) {
    isal_state &st = thread_isal();
    isal_zstream &s = st.stream;
    isal_deflate_stateless_init(&s);
    s.gzip_flag = IGZIP_ZLIB;
    s.level = kIsalLevel;
    s.level_buf = st.level_buf.data();
    s.level_buf_size = static_cast<uint32_t>(st.level_buf.size());
    s.next_in = static_cast<uint8_t *>(const_cast<void *>(in));
    s.avail_in = static_cast<uint32_t>(n);
    s.next_out = static_cast<uint8_t *>(out);
    s.avail_out = static_cast<uint32_t>(cap);
    s.end_of_stream = 1;
    s.flush = NO_FLUSH;
    return isal_deflate_stateless(&s) == COMP_OK ? s.total_out : 0;
}

bool isal_decompress(const void *in, size_t n, void *out, size_t out_size) {
    inflate_state &s = thread_isal().inflate;
    isal_inflate_init(&s);
    s.crc_flag = ISAL_ZLIB;
    s.next_in = static_cast<uint8_t *>(const_cast<void *>(in));
    s.avail_in = static_cast<uint32_t>(n);
    s.next_out = static_cast<uint8_t *>(out);
    s.avail_out = static_cast<uint32_t>(out_size);
    return isal_inflate_stateless(&s) == ISAL_DECOMP_OK && s.total_out == out_size;
}

// ISA-L counts bytes in 32 bits.
constexpr size_t kIsalMax = std::numeric_limits<uint32_t>::max();

} // namespace

size_t bound(size_t n) { return libdeflate_zlib_compress_bound(thread_compressor(), n); }

size_t compress(const void *in, size_t n, size_t elem_size, void *out, size_t cap) {
    if (elem_size == 1 && n <= kIsalMax && cap <= kIsalMax) {
        if (const size_t produced = isal_compress(in, n, out, cap))
            return produced;
        // Did not fit: libdeflate falls back to stored blocks within bound(n).
    }
    return libdeflate_compress(in, n, out, cap);
}

bool decompress(const void *in, size_t n, size_t elem_size, void *out, size_t out_size) {
    if (elem_size == 1 && n <= kIsalMax && out_size <= kIsalMax)
        return isal_decompress(in, n, out, out_size);
    return libdeflate_zlib_decompress(thread_decompressor(), in, n, out, out_size, nullptr) == LIBDEFLATE_SUCCESS;
}

} // namespace veltrax::deflate
