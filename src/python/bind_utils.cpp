/*
 * Registers the utils submodule. Each Python function wraps one feature routine: 2-D float32
 * inputs are passed as borrowed views and 1-D inputs as copied vectors. Each routine runs inside
 * unlocked under its own Python name, and its result becomes a NumPy array that takes over the
 * result's buffer. The explicit nb::sig strings set the signatures that Python introspection
 * shows. The pair caster is included so that fft_spec can return a tuple.
 */
#include "python/bindings.h"

#include <nanobind/stl/pair.h>

#include "dsp/features.h"
#include "python/convert.h"
#include "python/native_call.h"

namespace nb = nanobind;

namespace veltrax::py {

// Called with the parent module, so every function below is reached as utils.<name> on it.
void bind_utils(nb::module_ &m) {
    nb::module_ sub = m.def_submodule("utils", "Utility functions for signal analysis.");

    sub.def(
        "kurt", [](const in_array2d<float> &data) {
            // Capturing data by reference works because unlocked runs the lambda and returns its
            // value before this binding returns. A float64 or non-contiguous argument arrives here
            // as a float32 temporary copy made by nanobind.
            return to_numpy(unlocked("kurt", [&] { return kurt(as_view(data)); }));
        }, nb::arg("data"),
        nb::sig("def kurt(data: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float64]"),
        "Kurtosis of each signal (rows of ``data``).\n\n"
        "Pearson kurtosis (bias-corrected = False, fisher = False), matching "
        "``scipy.stats.kurtosis(..., fisher=False)``.");

    sub.def(
        "time_index",
        [](double tzero, double delta_t, uint64_t num) {
            // Example: tzero=1.0, delta_t=0.5, num=3 gives [1.0, 1.5, 2.0].
            return to_numpy(unlocked("time_index", [&] { return time_index(tzero, delta_t, num); }));
        },
        nb::arg("tzero"), nb::arg("delta_t"), nb::arg("num"),
        nb::sig("def time_index(tzero: float, delta_t: float, num: int) -> numpy.typing.NDArray[numpy.float64]"),
        "Time axis ``tzero + i * delta_t`` for ``num`` samples.\n\n"
        "Parameters\n----------\n"
        "tzero : float\n    Time of the first sample.\n"
        "delta_t : float\n    Sample spacing.\n"
        "num : int\n    Number of samples.");

    sub.def(
        "fft_spec",
        [](const in_array1d<float> &scan, double d) {
            // scan is copied into a std::vector because that is what fft_spec takes, and the
            // structured binding splits the returned pair into magnitude and frequencies.
            auto [mag, freqs] = unlocked("fft_spec", [&] { return fft_spec(to_vector(scan), d); });
            // Each part is moved so that to_numpy can adopt its buffer without copying, and
            // nanobind turns the std::pair into the Python tuple (magnitude, freqs).
            return std::make_pair(to_numpy(std::move(mag)), to_numpy(std::move(freqs)));
        },
        nb::arg("scan"), nb::arg("d") = 1.0,
        nb::sig("def fft_spec(scan: numpy.typing.NDArray[numpy.float32], d: float = 1.0) -> "
                "tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]"),
        "Magnitude spectrum and frequencies of a single signal.\n\n"
        "Parameters\n----------\n"
        "scan : ndarray (float32)\n    One signal.\n"
        "d : float, optional\n    Sample spacing (inverse of the sampling rate).\n\n"
        "Returns\n-------\n"
        "(magnitude, freqs) : tuple of ndarray\n"
        "    The magnitude spectrum and its frequency bins (numpy rfft/rfftfreq parity).");

    sub.def(
        "spectral_entropy",
        [](const in_array2d<float> &psd, double base) {
            // psd is read in place through a view, and base is passed through unchanged to select
            // the logarithm.
            return to_numpy(unlocked("spectral_entropy", [&] { return spectral_entropy(as_view(psd), base); }));
        },
        nb::arg("psd"), nb::arg("base") = 2.0,
        nb::sig("def spectral_entropy(psd: numpy.typing.NDArray[numpy.float32], base: float = 2.0) -> "
                "numpy.typing.NDArray[numpy.float64]"),
        "Spectral entropy per row of a PSD matrix.\n\n"
        "Normalised Shannon entropy along the last axis; silent rows return 0.\n\n"
        "Parameters\n----------\n"
        "psd : ndarray (float32)\n    PSD of shape (n_signals, n_freqs).\n"
        "base : float, optional\n    Logarithm base.");

    sub.def(
        "spectral_flatness",
        [](const in_array2d<float> &psd) {
            // Takes only the matrix, with no frequency axis, and yields one float64 value per psd
            // row as the signature declares.
            return to_numpy(unlocked("spectral_flatness", [&] { return spectral_flatness(as_view(psd)); }));
        },
        nb::arg("psd"),
        nb::sig("def spectral_flatness(psd: numpy.typing.NDArray[numpy.float32]) -> "
                "numpy.typing.NDArray[numpy.float64]"),
        "Spectral flatness (geometric / arithmetic mean) per row of a PSD matrix.");

    sub.def(
        "spectral_centroid",
        [](const in_array1d<float> &freqs, const in_array2d<float> &psd) {
            // freqs is copied while psd is only viewed; the docstring expects freqs to have one
            // entry per psd column.
            return to_numpy(
                unlocked("spectral_centroid", [&] { return spectral_centroid(to_vector(freqs), as_view(psd)); }));
        },
        nb::arg("freqs"), nb::arg("psd"),
        nb::sig("def spectral_centroid(freqs: numpy.typing.NDArray[numpy.float32], "
                "psd: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float64]"),
        "Weighted mean frequency per row of a PSD matrix; silent rows return 0.\n\n"
        "Parameters\n----------\n"
        "freqs : ndarray (float32)\n    Frequency bins (n_freqs,).\n"
        "psd : ndarray (float32)\n    PSD of shape (n_signals, n_freqs).");

    sub.def(
        "spectral_energy_ratio",
        [](const in_array1d<float> &freqs, const in_array2d<float> &psd, double critical_freq) {
            // Example of the documented rule: a row with 2 units of energy below critical_freq and
            // 6 at or above it gives 3, and a row with 0 below gives 0.
            return to_numpy(unlocked("spectral_energy_ratio", [&] {
                return spectral_energy_ratio(to_vector(freqs), as_view(psd), critical_freq);
            }));
        },
        nb::arg("freqs"), nb::arg("psd"), nb::arg("critical_freq"),
        nb::sig("def spectral_energy_ratio(freqs: numpy.typing.NDArray[numpy.float32], "
                "psd: numpy.typing.NDArray[numpy.float32], critical_freq: float) -> "
                "numpy.typing.NDArray[numpy.float64]"),
        // Describes what is computed: high band over low band.
        "Ratio of the energy at or above ``critical_freq`` to the energy below it, per row.\n\n"
        "Rows with zero below-critical energy return 0.\n\n"
        "Parameters\n----------\n"
        "freqs : ndarray (float32)\n    Frequency bins (n_freqs,).\n"
        "psd : ndarray (float32)\n    PSD of shape (n_signals, n_freqs).\n"
        "critical_freq : float\n    Frequency separating the two energy bands.");
}

} // namespace veltrax::py
