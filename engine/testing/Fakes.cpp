#include "vorlent/engine/testing/Fakes.h"
