// Precompiled header of the test programs: the build's shared one, then GoogleTest and GoogleMock.
// Third-party headers only, never our own.
#pragma once
#include "pch.hpp"
#ifdef __cplusplus
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#endif
