#pragma once
// Resamplers that give exactly the size asked for.

#include "image/image.h"

namespace kestrova::image {

// The largest size within box_w × box_h with the aspect ratio of `source`:
// ratio = min(box_w / W, box_h / H) in double precision, each side W × ratio
// and H × ratio rounded to the nearest integer (halves away from zero), at
// least 1. A source smaller than the box is enlarged to touch it.
Size fit_within(Size source, Size box);

// Area averaging (a box reduction) in the image's own pixel format. Reducing,
// target column x averages the source columns from ceil(x × W / w) up to
// ceil((x + 1) × W / w) (single precision; rows alike); enlarging, each target
// pixel weighs the source pixels by the share of its area they cover.
Image resize_area(const Image& img, Size to);

// Lanczos resampling with radius 3 (the kernel widened by the scale when
// reducing), per channel, in the image's own pixel format, on up to
// `threads` threads (the result does not depend on how many).
Image resize_lanczos3(const Image& img, Size to, unsigned threads = 1);

}  // namespace kestrova::image
