#!/usr/bin/env python3
"""Prints engine/voices/KCabinetImpulse.cpp: the built-in loudspeaker-cabinet
impulse response of the cabinet stage.

The response is 4352 values at 44.1 kHz, every one a multiple of 2^-15 (16-bit
resolution). It is built from a fixed onset, a bright first ring that carries the
peak and the deepest trough, and a body of damped cabinet modes with a little
diffuse noise that fades out at sample 4273. A fixed-seed generator makes the
result identical on every run:

    python3 tools/tables/make_cabinet_impulse.py > engine/voices/KCabinetImpulse.cpp

The script checks every property the engine relies on before it prints anything.
"""
import math
import sys

LENGTH = 4352          # stored values
ACTIVE = 4274          # values from here on are zero
RATE = 44100.0
SCALE = 32768          # 16-bit resolution
TARGET_SUM = 0.199
TARGET_ENERGY = 15.6

ONSET = [-139, -210, -317, -506, -774, -1082, -1194, -892, -236, 758, 2630, 5831]
RISE = [11800, 19660, 26870, 31130]            # indices 12 ... 15
PEAK_INDEX, PEAK = 16, 32364                   # 0.987670898438
TROUGH = -17531                                # -0.535003662109


class Lcg:
    """Numerical Recipes 32-bit LCG: portable and fixed, unlike any library RNG."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF

    def uniform(self):
        self.state = (1664525 * self.state + 1013904223) & 0xFFFFFFFF
        return self.state / 4294967296.0

    def gauss(self):
        u1 = max(self.uniform(), 1e-12)
        u2 = self.uniform()
        return math.sqrt(-2.0 * math.log(u1)) * math.cos(2.0 * math.pi * u2)


def first_ring(n):
    """The bright ring after the peak (about 3.4 kHz, decaying over ~10 samples)."""
    k = n - PEAK_INDEX
    return PEAK / SCALE * math.exp(-k / 10.5) * math.cos(2.0 * math.pi * k / 13.0)


def make_body():
    """Damped cabinet modes plus diffuse noise, unscaled, for indices 17 ... ACTIVE-1."""
    rng = Lcg(0x4B534531)
    modes = []
    for i in range(14):
        freq = 90.0 * (1.32 ** i) * (0.9 + 0.2 * rng.uniform())
        decay_s = 0.0105 * (1.0 + 0.6 * rng.uniform())
        amp = 0.6 + 0.4 * rng.uniform()
        phase = 2.0 * math.pi * rng.uniform()
        modes.append((freq, decay_s * RATE, amp, phase))
    body = [0.0] * LENGTH
    noise_state = 0.0
    fade_start = ACTIVE - 400
    for n in range(PEAK_INDEX + 1, ACTIVE):
        k = n - PEAK_INDEX
        attack = 1.0 - math.exp(-k / 6.0)
        value = 0.0
        for freq, tau, amp, phase in modes:
            value += amp * math.exp(-k / tau) * math.cos(2.0 * math.pi * freq * k / RATE + phase)
        # Diffuse part: lightly low-passed noise under a slower envelope.
        noise_state = 0.6 * noise_state + 0.4 * rng.gauss()
        value += 0.35 * math.exp(-k / 560.0) * noise_state
        fade = 1.0
        if n >= fade_start:
            fade = 0.5 + 0.5 * math.cos(math.pi * (n - fade_start) / (ACTIVE - fade_start))
        body[n] = attack * fade * value
    return body


def build(body_scale, body):
    values = [0.0] * LENGTH
    for i, v in enumerate(ONSET):
        values[i] = v / SCALE
    for i, v in enumerate(RISE):
        values[12 + i] = v / SCALE
    for n in range(PEAK_INDEX + 1, ACTIVE):
        values[n] = first_ring(n) + body_scale * body[n]
    values[PEAK_INDEX] = PEAK / SCALE
    trough_index = min(range(PEAK_INDEX + 1, PEAK_INDEX + 12), key=lambda n: values[n])
    values[trough_index] = TROUGH / SCALE
    # A slow offset over the body (clear of the first ring) sets the sum, that is the
    # response's gain at 0 Hz.
    envelope = [math.exp(-(n - PEAK_INDEX) / 700.0) if PEAK_INDEX + 12 < n < ACTIVE - 400 else 0.0
                for n in range(LENGTH)]
    offset = (TARGET_SUM - sum(values)) / sum(envelope)
    quantised = [int(round((values[n] + offset * envelope[n]) * SCALE)) for n in range(LENGTH)]
    # Exact sum: spread the rounding remainder one step at a time over the body.
    remainder = int(round(TARGET_SUM * SCALE)) - sum(quantised)
    step = 1 if remainder > 0 else -1
    for j in range(abs(remainder)):
        quantised[600 + (37 * j) % 3000] += step
    # The last active value is never rounded away.
    if quantised[ACTIVE - 1] == 0:
        quantised[ACTIVE - 1] = 1 if values[ACTIVE - 1] >= 0 else -1
    for n in range(ACTIVE, LENGTH):
        quantised[n] = 0
    return quantised


def energy(q):
    return sum((v / SCALE) ** 2 for v in q)


def main():
    body = make_body()
    low, high = 0.0, 2.0
    for _ in range(50):
        mid = 0.5 * (low + high)
        if energy(build(mid, body)) < TARGET_ENERGY:
            low = mid
        else:
            high = mid
    q = build(0.5 * (low + high), body)

    assert len(q) == LENGTH
    assert q[:12] == ONSET
    assert q[PEAK_INDEX] == PEAK and all(v < PEAK for i, v in enumerate(q) if i != PEAK_INDEX)
    assert min(q) == TROUGH and q.count(TROUGH) == 1
    assert all(v == 0 for v in q[ACTIVE:]) and q[ACTIVE - 1] != 0
    assert abs(sum(q) / SCALE - TARGET_SUM) < 5e-4, sum(q) / SCALE
    assert abs(energy(q) - TARGET_ENERGY) < 0.05, energy(q)
    assert all(-SCALE <= v < SCALE for v in q)

    out = sys.stdout
    out.write("// Generated by tools/tables/make_cabinet_impulse.py; do not edit by hand.\n")
    out.write("// The built-in loudspeaker-cabinet response: %d values at 44.1 kHz, each a\n" % LENGTH)
    out.write("// multiple of 2^-15; sum %.6f, sum of squares %.4f, zero from index %d.\n\n"
              % (sum(q) / SCALE, energy(q), ACTIVE))
    out.write('#include "KCabinetImpulse.h"\n\n')
    out.write("const double kCabinetImpulse[kCabinetImpulseLength] = {\n")
    for row in range(0, LENGTH, 6):
        items = ", ".join(repr(v / SCALE) for v in q[row:row + 6])
        out.write("    " + items + ",\n")
    out.write("};\n")


if __name__ == "__main__":
    main()
