// The preprocessing submodule: each function converts its array, calls the core
// routine of the same name and hands the new matrix to NumPy without copying.
#include <nanobind/stl/string.h>

#include "dsp/preprocessing.h"
#include "python/bindings.h"
#include "python/convert.h"
#include "python/native_call.h"

namespace nb = nanobind;

namespace veltrax::py {

namespace {

using in_f32 = in_array2d<float>;

// NumPy-style docstrings, one per bound function and passed as each def's last argument.
const char *const kLpDoc = "Butterworth low-pass filter.\n\nParameters\n----------\ndata : ndarray (float32)\n"
                           "    Signals of shape (n_signals, scanlen).\ncutoff : float\n    Cutoff frequency in Hz.\n"
                           "fs : float\n    Sampling rate in Hz.";
const char *const kBpDoc = "Butterworth band-pass filter.\n\nParameters\n----------\ndata : ndarray (float32)\n"
                           "    Signals of shape (n_signals, scanlen).\ncutoff_low : float\n"
                           "    Lower cutoff frequency in Hz.\ncutoff_high : float\n    Upper cutoff frequency in Hz.\n"
                           "fs : float\n    Sampling rate in Hz.";
const char *const kNormalizeDoc =
    "Normalize each signal with 'max', 'zscore' or 'minmax'.\n\nParameters\n----------\ndata : ndarray (float32)\n"
    "    Signals of shape (n_signals, scanlen).\nmode : str, optional\n"
    "    One of 'max' (divide each signal by its own largest absolute value), 'zscore' (zero mean, unit "
    "variance) or 'minmax' (scale to [0, 1]).";
const char *const kSavgolDoc = "Savitzky-Golay smoothing filter.\n\nParameters\n----------\ndata : ndarray (float32)\n"
                               "    Signals of shape (n_signals, scanlen).\nwindow_length : int, optional\n"
                               "    Odd window length.\npolyorder : int, optional\n    Polynomial order.";
const char *const kMedfiltDoc = "Median filter with an odd kernel size.\n\nParameters\n----------\ndata : ndarray (float32)\n"
                                "    Signals of shape (n_signals, scanlen).\nkernel_size : int, optional\n"
                                "    Odd kernel size.";
// This docstring states the gate's cropping behaviour. The binding passes start and end to the
// core routine unchanged.
const char *const kGateDoc =
    "Keep samples ``start..end`` of every signal (returns a cropped copy; ``data`` is left unchanged).\n\n"
    "Parameters\n----------\n"
    "data : ndarray (float32)\n    Signals of shape (n_signals, scanlen).\nstart : int, optional\n"
    "    First sample to keep.\nend : int, optional\n    Last sample to keep (exclusive); 0 means the full scan "
    "length.";
const char *const kDetrendDoc = "Remove a linear trend from every signal.";
const char *const kEnvelopeDoc = "Hilbert envelope of every signal.";
const char *const kMovingAverageDoc =
    "Moving-average smoothing with the given window size.\n\nParameters\n----------\ndata : ndarray (float32)\n"
    "    Signals of shape (n_signals, scanlen).\nwindow : int, optional\n    Window size in samples.";

} // namespace

// Creates the preprocessing submodule. Each entry below follows the same pattern: convert the
// float32 input, call the core routine inside unlocked, and hand the returned matrix to NumPy
// through to_numpy.
void bind_preprocessing(nb::module_ &m) {
    nb::module_ sub = m.def_submodule("preprocessing", "Signal preprocessing primitives operating on (n_signals, scanlen) float32 arrays.\n\n"
                     "Every function returns a freshly computed float32 array of the same shape as ``data``.");

    sub.def(
        "lp",
        [](const in_f32 &data, double cutoff, double fs) {
            // The core routine gets a view of the input array and returns a new matrix. Only after
            // the call does to_numpy build the Python result.
            return to_numpy(unlocked("lp", [&] { return lp(as_view(data), cutoff, fs); }));
        },
        nb::arg("data"), nb::arg("cutoff"), nb::arg("fs"),
        nb::sig("def lp(data: numpy.typing.NDArray[numpy.float32], cutoff: float, fs: float) -> "
                "numpy.typing.NDArray[numpy.float32]"),
        kLpDoc);
    sub.def(
        "bp",
        [](const in_f32 &data, double lo, double hi, double fs) {
            // The Python arguments cutoff_low and cutoff_high bind to lo and hi in the same order
            // as the core bp call.
            return to_numpy(unlocked("bp", [&] { return bp(as_view(data), lo, hi, fs); }));
        },
        nb::arg("data"), nb::arg("cutoff_low"), nb::arg("cutoff_high"), nb::arg("fs"),
        nb::sig("def bp(data: numpy.typing.NDArray[numpy.float32], cutoff_low: float, cutoff_high: float, fs: float) "
                "-> numpy.typing.NDArray[numpy.float32]"),
        kBpDoc);
    sub.def(
        "normalize",
        [](const in_f32 &data, const std::string &mode) {
            // mode defaults to 'minmax' and is passed as a string. Telling valid modes from
            // invalid ones is left to the core normalize.
            return to_numpy(unlocked("normalize", [&] { return normalize(as_view(data), mode); }));
        },
        nb::arg("data"), nb::arg("mode") = "minmax",
        nb::sig("def normalize(data: numpy.typing.NDArray[numpy.float32], mode: str = 'minmax') -> "
                "numpy.typing.NDArray[numpy.float32]"),
        kNormalizeDoc);
    sub.def(
        "savgol",
        [](const in_f32 &data, uint64_t window_length, uint64_t polyorder) {
            // window_length and polyorder default to 5 and 2. They reach savgol as unsigned 64-bit
            // integers without any check here.
            return to_numpy(unlocked("savgol", [&] { return savgol(as_view(data), window_length, polyorder); }));
        },
        nb::arg("data"), nb::arg("window_length") = 5, nb::arg("polyorder") = 2,
        nb::sig("def savgol(data: numpy.typing.NDArray[numpy.float32], window_length: int = 5, polyorder: int = 2) "
                "-> numpy.typing.NDArray[numpy.float32]"),
        kSavgolDoc);
    sub.def(
        "medfilt",
        [](const in_f32 &data, uint64_t kernel_size) {
            // kernel_size defaults to 3. Whether it is odd is not checked in the binding.
            return to_numpy(unlocked("medfilt", [&] { return medfilt(as_view(data), kernel_size); }));
        },
        nb::arg("data"), nb::arg("kernel_size") = 3,
        nb::sig("def medfilt(data: numpy.typing.NDArray[numpy.float32], kernel_size: int = 3) -> "
                "numpy.typing.NDArray[numpy.float32]"),
        kMedfiltDoc);
    sub.def(
        "gate",
        [](const in_f32 &data, uint64_t start, uint64_t end) {
            // start and end both default to 0 and are passed straight through, so the meaning of
            // end = 0 rests on the core gate.
            return to_numpy(unlocked("gate", [&] { return gate(as_view(data), start, end); }));
        },
        nb::arg("data"), nb::arg("start") = 0, nb::arg("end") = 0,
        nb::sig("def gate(data: numpy.typing.NDArray[numpy.float32], start: int = 0, end: int = 0) -> "
                "numpy.typing.NDArray[numpy.float32]"),
        kGateDoc);
    sub.def(
        "detrend",
        [](const in_f32 &data) {
            // detrend takes no parameters beyond the data itself.
            return to_numpy(unlocked("detrend", [&] { return detrend(as_view(data)); }));
        },
        nb::arg("data"),
        nb::sig("def detrend(data: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float32]"),
        kDetrendDoc);
    sub.def(
        "envelope",
        [](const in_f32 &data) {
            // envelope, like detrend, takes only the data and returns a new float32 matrix.
            return to_numpy(unlocked("envelope", [&] { return envelope(as_view(data)); }));
        },
        nb::arg("data"),
        nb::sig("def envelope(data: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float32]"),
        kEnvelopeDoc);
    sub.def(
        "moving_average",
        [](const in_f32 &data, uint64_t window) {
            // The window defaults to 5 samples and is forwarded unchanged to moving_average.
            return to_numpy(unlocked("moving_average", [&] { return moving_average(as_view(data), window); }));
        },
        nb::arg("data"), nb::arg("window") = 5,
        nb::sig("def moving_average(data: numpy.typing.NDArray[numpy.float32], window: int = 5) -> "
                "numpy.typing.NDArray[numpy.float32]"),
        kMovingAverageDoc);
}

} // namespace veltrax::py
