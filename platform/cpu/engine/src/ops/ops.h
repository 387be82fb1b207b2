#pragma once

// The layer kinds of a built graph, for the code that reads and rewrites graphs of any of them.

#include "activation.h"
#include "concatenation.h"
#include "convolution.h"
#include "convolution_int8.h"
#include "deconvolution.h"
#include "elementwise.h"
#include "fully_connected.h"
#include "plugin.h"
#include "pooling.h"
#include "resize.h"
#include "scale.h"
#include "shuffle.h"
#include "slice.h"
#include "softmax.h"
