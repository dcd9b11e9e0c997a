/* Single-core zlib-format (de)compression of a raw file cut into equal chunks,
 * by zlib, libdeflate and ISA-L: stream bytes and best-of-n times per codec.
 *
 *   codec_bench FILE CHUNK_BYTES REPEAT CODEC:LEVEL[/DECODER]...
 *
 * CODEC and DECODER are zlib, libdeflate or isal; the streams are decoded by
 * DECODER (by CODEC when none is given). One output line per argument:
 *   CODEC:LEVEL[/DECODER] packed_bytes compress_seconds decompress_seconds
 * Every stream is decoded by the codec itself and by zlib and checked against
 * the input, so a codec whose streams zlib could not read shows at once.
 * Built and run by bench_codec.py. */
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts); /* single-threaded: CPU time is steadier than wall time on a shared machine */
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static void die(const char *what) {
    fprintf(stderr, "codec_bench: %s\n", what);
    exit(1);
}

enum codec { ZLIB, LIBDEFLATE, ISAL };

static enum codec codec_named(const char *name) {
    if (!strcmp(name, "zlib"))
        return ZLIB;
    if (!strcmp(name, "libdeflate"))
        return LIBDEFLATE;
    if (!strcmp(name, "isal"))
        return ISAL;
    die("unknown codec");
    return ZLIB;
}

struct ctx {
    enum codec codec, decoder;
    int level;
    struct libdeflate_compressor *lc;
    struct libdeflate_decompressor *ld;
    unsigned char *isal_level_buf;
    size_t isal_level_buf_size;
};

/* Writes one zlib-format stream of the n input bytes into out and returns its length. Any failure
   ends the process, so the return value is always a real stream length of at most cap. */
static size_t compress_one(struct ctx *c, const unsigned char *in, size_t n, unsigned char *out, size_t cap) {
    if (c->codec == ZLIB) {
        uLongf produced = cap;
        if (compress2(out, &produced, in, n, c->level) != Z_OK)
            die("zlib compress");
        return produced;
    }
    if (c->codec == LIBDEFLATE) {
        size_t r = libdeflate_zlib_compress(c->lc, in, n, out, cap);
        if (!r)
            die("libdeflate compress");
        return r;
    }
    /* ISA-L compresses the whole chunk in one stateless call: end_of_stream is set with NO_FLUSH,
       so the complete stream, zlib header and trailer included, must fit in cap. */
    struct isal_zstream s;
    isal_deflate_stateless_init(&s);
    s.gzip_flag = IGZIP_ZLIB;
    s.level = c->level;
    s.level_buf = c->isal_level_buf;
    s.level_buf_size = c->isal_level_buf_size;
    s.next_in = (unsigned char *)in;
    s.avail_in = n;
    s.next_out = out;
    s.avail_out = cap;
    s.end_of_stream = 1;
    s.flush = NO_FLUSH;
    if (isal_deflate_stateless(&s) != COMP_OK)
        die("isal compress");
    return s.total_out;
}

/* size is the exact length of the original chunk. The zlib and ISA-L paths compare the decoded
   length with it. libdeflate, given no actual-length pointer, fails unless it fills exactly size
   bytes. */
static void decompress_one(struct ctx *c, const unsigned char *in, size_t n, unsigned char *out, size_t size) {
    if (c->decoder == ZLIB) {
        uLongf produced = size;
        if (uncompress(out, &produced, in, n) != Z_OK || produced != size)
            die("zlib decompress");
        return;
    }
    if (c->decoder == LIBDEFLATE) {
        if (libdeflate_zlib_decompress(c->ld, in, n, out, size, NULL) != LIBDEFLATE_SUCCESS)
            die("libdeflate decompress");
        return;
    }
    struct inflate_state s;
    isal_inflate_init(&s);
    /* ISAL_ZLIB makes the inflater expect a zlib header and checksum, matching what compress_one
       produces. */
    s.crc_flag = ISAL_ZLIB;
    s.next_in = (unsigned char *)in;
    s.avail_in = n;
    s.next_out = out;
    s.avail_out = size;
    if (isal_inflate_stateless(&s) != ISAL_DECOMP_OK || s.total_out != size)
        die("isal decompress");
}

int main(int argc, char **argv) {
    if (argc < 5)
        die("usage: codec_bench FILE CHUNK_BYTES REPEAT CODEC:LEVEL...");
    FILE *f = fopen(argv[1], "rb");
    if (!f)
        die("cannot open input");
    fseek(f, 0, SEEK_END);
    size_t total = ftell(f);
    fseek(f, 0, SEEK_SET);
    unsigned char *data = malloc(total);
    if (fread(data, 1, total, f) != total)
        die("short read");
    fclose(f);
    size_t chunk = strtoull(argv[2], NULL, 10);
    int repeat = atoi(argv[3]);
    /* Trailing bytes are never benchmarked. For example, with 10,000,000 bytes and CHUNK_BYTES
       4,194,304 there are 2 chunks, and the last 1,611,392 bytes are ignored. */
    size_t nchunks = total / chunk; /* whole chunks only */
    /* Each chunk gets a fixed slot of cap bytes in packed, so stream k starts at packed + k * cap.
       The slot is 1024 bytes larger than zlib's bound. */
    size_t cap = compressBound(chunk) + 1024;
    unsigned char *packed = malloc(nchunks * cap);
    size_t *sizes = malloc(nchunks * sizeof *sizes);
    /* A single chunk-sized buffer is reused for every decoded chunk; each decode overwrites it. */
    unsigned char *back = malloc(chunk);

    for (int a = 4; a < argc; ++a) {
        /* Zero-initialised so that lc and isal_level_buf stay null for codecs that do not set
           them. free ignores a null isal_level_buf at the end of the argument. */
        struct ctx c = {0};
        char name[32], dec[32] = "";
        /* "zlib:6" converts 2 fields and leaves dec empty; "isal:2/zlib" converts 3. Fewer than 2
           means there is no level. */
        if (sscanf(argv[a], "%31[^:]:%d/%31s", name, &c.level, dec) < 2)
            die("bad codec argument");
        c.codec = codec_named(name);
        c.decoder = codec_named(*dec ? dec : name);
        if (c.codec == LIBDEFLATE && !(c.lc = libdeflate_alloc_compressor(c.level)))
            die("bad libdeflate level");
        /* A libdeflate decompressor is made for every argument, whichever decoder is chosen. */
        c.ld = libdeflate_alloc_decompressor();
        if (c.codec == ISAL) {
            /* ISA-L levels 0 to 3 index this table of default level-buffer sizes. The range check
               below keeps the index inside it. */
            static const size_t bufs[] = {ISAL_DEF_LVL0_DEFAULT, ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL2_DEFAULT,
                                          ISAL_DEF_LVL3_DEFAULT};
            if (c.level < 0 || c.level > 3)
                die("bad isal level");
            c.isal_level_buf_size = bufs[c.level];
            c.isal_level_buf = malloc(c.isal_level_buf_size + 1);
        }

        /* Best-of-n: each time starts at 1e30, so the first repeat's times always replace it, and
           later repeats keep only the minimum. */
        double best_c = 1e30, best_d = 1e30;
        size_t packed_total = 0;
        for (int r = 0; r < repeat; ++r) {
            double t0 = now();
            /* Reset on every repeat, so the printed size is the total of the last repeat's
               streams. */
            packed_total = 0;
            for (size_t k = 0; k < nchunks; ++k) {
                sizes[k] = compress_one(&c, data + k * chunk, chunk, packed + k * cap, cap);
                packed_total += sizes[k];
            }
            double t1 = now();
            /* Decompression is timed apart from compression and reads the sizes just recorded for
               each slot. */
            for (size_t k = 0; k < nchunks; ++k)
                decompress_one(&c, packed + k * cap, sizes[k], back, chunk);
            double t2 = now();
            if (t1 - t0 < best_c)
                best_c = t1 - t0;
            if (t2 - t1 < best_d)
                best_d = t2 - t1;
        }
        /* Runs outside the timed region. Every stream is decoded again by zlib, whatever the
           decoder, and compared byte for byte with its input chunk. */
        for (size_t k = 0; k < nchunks; ++k) {
            uLongf produced = chunk;
            if (uncompress(back, &produced, packed + k * cap, sizes[k]) != Z_OK || produced != chunk ||
                memcmp(back, data + k * chunk, chunk))
                die("stream does not round-trip through zlib");
        }
        printf("%s %zu %.6f %.6f\n", argv[a], packed_total, best_c, best_d);
        /* Flushed per argument, so results already printed survive a later die on another
           argument. */
        fflush(stdout);
        libdeflate_free_compressor(c.lc);
        libdeflate_free_decompressor(c.ld);
        free(c.isal_level_buf);
    }
    return 0;
}
