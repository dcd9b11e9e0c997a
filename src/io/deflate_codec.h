// One chunk at a time in the zlib format (RFC 1950), which HDF5's deflate
// filter stores: every stream written here reads back through any zlib, and
// every zlib stream (any level, any writer) decodes here.
//
// The engines are picked per element width by measurement on A-scan data
// (bench/bench_codec.py): ISA-L compresses int8 A-scans six to eight times as
// fast as zlib level 3 into slightly smaller streams, but its short-match
// search loses up to 10 % on float32 signals, which libdeflate at level 3
// compresses about as small as zlib level 3 and two to three times as fast.
// Both decode two to four times as fast as zlib.
//
// Safe to call from many threads at once; each thread keeps its own state.
#pragma once

#include <cstddef>

namespace veltrax::deflate {

/// Room `compress` may need for `n` input bytes.
size_t bound(size_t n);

/// Compresses `n` bytes at `in` (elements of `elem_size` bytes) into one zlib
/// stream at `out`, which holds at least bound(n) bytes; returns its size.
/// The stream depends only on the input bytes and `elem_size`.
size_t compress(const void *in, size_t n, size_t elem_size, void *out, size_t cap);

/// Decodes one zlib stream of `n` bytes into exactly `out_size` bytes at `out`.
/// False when the stream is damaged, fails its checksum or holds another size
/// (`out` may then hold anything).
bool decompress(const void *in, size_t n, size_t elem_size, void *out, size_t out_size);

} // namespace veltrax::deflate
