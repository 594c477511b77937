// A connection to the test X server and a window of the library's own to
// put properties on, made before each test and removed after it.
#pragma once

#include <gtest/gtest.h>

#include "xserver.h"
#include "zq.h"

struct PropWindowFixture : ::testing::Test {
    Display *display = nullptr;
    Window window = 0;
    void SetUp() override
    {
        display = XOpenDisplay(shared_xserver().local.c_str());
        ASSERT_NE(display, nullptr);
        ZqInternAtoms(display);
        window = ZqCreatePropWindow(display);
        XSync(display, False);
    }
    void TearDown() override
    {
        if (display != nullptr) {
            XDestroyWindow(display, window);
            XCloseDisplay(display);
        }
    }
};
