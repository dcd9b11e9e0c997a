/* The HDF5 library alone on a file: opens it with the system's HDF5 (the one
 * the module is linked with) and reads every attribute and dataset through
 * plain C calls. The fuzz harness runs it on a file that crashed or hung the
 * module: when this crashes or hangs as well, the fault is the library's.
 * Errors are expected and ignored; only the exit matters. */
#include <hdf5.h>
#include <stdlib.h>

static void read_attr(hid_t loc, const char *name) {
    hid_t a = H5Aopen(loc, name, H5P_DEFAULT);
    if (a < 0) return;
    hid_t t = H5Aget_type(a), s = H5Aget_space(a);
    hid_t m = t >= 0 ? H5Tget_native_type(t, H5T_DIR_DEFAULT) : -1;
    hssize_t n = s >= 0 ? H5Sget_simple_extent_npoints(s) : -1;
    size_t size = m >= 0 ? H5Tget_size(m) : 0;
    if (n > 0 && size > 0 && (size_t)n < (((size_t)1) << 30) / size) {
        void *buf = calloc((size_t)n, size);
        if (buf && H5Aread(a, m, buf) >= 0 && H5Tdetect_class(m, H5T_VLEN) > 0)
            H5Dvlen_reclaim(m, s, H5P_DEFAULT, buf);
        free(buf);
    }
    if (m >= 0) H5Tclose(m);
    if (t >= 0) H5Tclose(t);
    if (s >= 0) H5Sclose(s);
    H5Aclose(a);
}

static herr_t on_attr(hid_t loc, const char *name, const H5A_info_t *info, void *data) {
    (void)info, (void)data;
    read_attr(loc, name);
    return 0;
}

static void read_dataset(hid_t d) {
    hid_t t = H5Dget_type(d), s = H5Dget_space(d);
    hid_t m = t >= 0 ? H5Tget_native_type(t, H5T_DIR_DEFAULT) : -1;
    hssize_t n = s >= 0 ? H5Sget_simple_extent_npoints(s) : -1;
    size_t size = m >= 0 ? H5Tget_size(m) : 0;
    if (n > 0 && size > 0 && (size_t)n < (((size_t)1) << 31) / size) {
        void *buf = calloc((size_t)n, size);
        if (buf && H5Dread(d, m, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf) >= 0 && H5Tdetect_class(m, H5T_VLEN) > 0)
            H5Dvlen_reclaim(m, s, H5P_DEFAULT, buf);
        free(buf);
    }
    if (m >= 0) H5Tclose(m);
    if (t >= 0) H5Tclose(t);
    if (s >= 0) H5Sclose(s);
}

static herr_t on_link(hid_t group, const char *name, const H5L_info_t *info, void *data);

static void walk(hid_t obj, int depth) {
    hsize_t idx = 0;
    H5Aiterate2(obj, H5_INDEX_NAME, H5_ITER_NATIVE, &idx, on_attr, NULL);
    H5I_type_t kind = H5Iget_type(obj);
    if (kind == H5I_DATASET)
        read_dataset(obj);
    else if (kind == H5I_GROUP && depth < 8) {
        idx = 0;
        H5Literate(obj, H5_INDEX_NAME, H5_ITER_NATIVE, &idx, on_link, &depth);
    }
}

static herr_t on_link(hid_t group, const char *name, const H5L_info_t *info, void *data) {
    (void)info;
    hid_t o = H5Oopen(group, name, H5P_DEFAULT);
    if (o >= 0) {
        walk(o, *(int *)data + 1);
        H5Oclose(o);
    }
    return 0;
}

/* h5walk FILE [GROUP]: with a group, its attributes first (the order in
 * which the module's readers start), then the whole file. */
int main(int argc, char **argv) {
    if (argc < 2) return 2;
    H5Eset_auto2(H5E_DEFAULT, NULL, NULL);
    hid_t f = H5Fopen(argv[1], H5F_ACC_RDONLY, H5P_DEFAULT);
    if (f < 0) return 1;
    if (argc > 2) {
        hid_t g = H5Gopen2(f, argv[2], H5P_DEFAULT);
        if (g >= 0) {
            hsize_t idx = 0;
            H5Aiterate2(g, H5_INDEX_NAME, H5_ITER_NATIVE, &idx, on_attr, NULL);
            H5Gclose(g);
        }
    }
    hid_t root = H5Gopen2(f, "/", H5P_DEFAULT);
    if (root >= 0) {
        walk(root, 0);
        H5Gclose(root);
    }
    H5Fclose(f);
    return 0;
}
