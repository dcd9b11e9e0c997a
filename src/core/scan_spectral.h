// Spectra of a (loaded) scan's A-scans: the SAMScan methods _compute_stft, psd and
// power_spectrogram. The int8 samples enter the spectral routines unscaled and
// are widened to float while framing, so no float copy of the scan is made.
#pragma once

#include <cstdint>

#include "core/sam_scan.h"
#include "dsp/spectral.h"

namespace veltrax {

/// STFT of every A-scan at the header's sampling rate; frame times are offset
/// by the header's tzero (in s).
stft_result scan_compute_stft(const sam_scan &scan, uint64_t nperseg, uint64_t noverlap);

/// Welch PSD of every A-scan at the header's sampling rate.
psd_result scan_psd(const sam_scan &scan, uint64_t nperseg, uint64_t noverlap);

/// Power spectrogram of every A-scan at the header's sampling rate (times
/// without offset).
spectrogram_result scan_power_spectrogram(const sam_scan &scan, uint64_t nperseg, uint64_t noverlap);

} // namespace veltrax
