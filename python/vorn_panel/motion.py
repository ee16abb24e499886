"""The beam motion of the latest seconds: samples kept from block to block, their
spectrum and the RMS per frequency band."""
from __future__ import annotations

import numpy as np

# The bands of the demonstration's table, Hz; the feedback acts in the first two.
BANDS = ((0, 1), (1, 20), (20, 40), (40, 100), (100, 500))
FEEDBACK_BAND = (0, 20)
SPECTRUM_SAMPLES = 2048


class History:
    """The latest `length` samples of one series, oldest first."""

    def __init__(self, length: int):
        self._samples = np.empty(0)
        self._length = length

    def extend(self, block: np.ndarray) -> None:
        self._samples = np.concatenate([self._samples, np.asarray(block, dtype=float)])[-self._length:]

    @property
    def samples(self) -> np.ndarray:
        return self._samples

    def clear(self) -> None:
        self._samples = np.empty(0)


def spectrum(samples: np.ndarray, sampling_frequency: float) -> tuple[np.ndarray, np.ndarray]:
    """Frequencies (Hz) and amplitudes of the samples with their mean removed, scaled so that
    a bin holds half the amplitude of a sinusoid on it (as the unit's own spectrum does)."""
    amplitudes = np.abs(np.fft.rfft(samples - samples.mean())) / len(samples)
    return np.fft.rfftfreq(len(samples), 1.0 / sampling_frequency), amplitudes


def band_rms(samples: np.ndarray, sampling_frequency: float) -> list[float]:
    """The RMS of the motion in each of BANDS.  A bin's share of the mean square is 2 a^2,
    except the first and, for an even count of samples, the last (a^2 there)."""
    frequencies, amplitudes = spectrum(samples, sampling_frequency)
    shares = 2 * amplitudes ** 2
    shares[0] = amplitudes[0] ** 2
    if len(samples) % 2 == 0:
        shares[-1] = amplitudes[-1] ** 2
    top = frequencies[-1]
    return [float(np.sqrt(shares[((frequencies >= low) & (frequencies < high)) |
                                 ((high >= top) & (frequencies == top))].sum()))
            for low, high in BANDS]
