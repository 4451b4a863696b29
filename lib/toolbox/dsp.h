// First-order low-pass filter.
#pragma once

// alpha × prev_output + (1 − alpha) × input, in single precision.
float dsp_low_pass(float input, float prev_output, float alpha);
