// The test programs' precompiled header: the program's own, and the test framework.
#pragma once

#include "library.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
