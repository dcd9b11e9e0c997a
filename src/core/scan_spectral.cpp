#include "core/scan_spectral.h"

namespace veltrax {
namespace {

// Sampling rate in Hz from the header's MHz.
double sampling_rate_hz(const sam_scan &scan) { return scan.header.samplerate * 1e6; }

} // namespace

stft_result scan_compute_stft(const sam_scan &scan, uint64_t nperseg, uint64_t noverlap) {
    stft_result res = stft(scan.data, sampling_rate_hz(scan), nperseg, noverlap);
    // Frame times count from the first value of the header's time axis (ns),
    // i.e. tzero; the routine above has already refused an empty signal.
    const float t0 = static_cast<float>(scan.header.time(0, 1).at(0) * 1e-9);
    for (float &t : res.times)
        t += t0;
    return res;
}

psd_result scan_psd(const sam_scan &scan, uint64_t nperseg, uint64_t noverlap) {
    return welch_psd(scan.data, sampling_rate_hz(scan), nperseg, noverlap);
}

spectrogram_result scan_power_spectrogram(const sam_scan &scan, uint64_t nperseg, uint64_t noverlap) {
    return spectrogram_psd(scan.data, sampling_rate_hz(scan), nperseg, noverlap);
}

} // namespace veltrax
