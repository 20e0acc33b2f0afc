#pragma once

// The demo scene builder returns the layout record that the view presets of
// the scene layer frame; it lives there, beside its consumer.
#include "scene/demo_layout.h"
