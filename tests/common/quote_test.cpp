#include "common/quote.h"

#include <gtest/gtest.h>
