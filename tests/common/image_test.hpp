#pragma once
// The fixture of tests that load images or lay out text: fonts ready, nothing kept from an earlier test
// in the image cache, and a temporary directory of the test's own.

#include <clocale>

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"
#include "images/image_cache.hpp"
#include "text/resources.hpp"

namespace test_common {

class ImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::setlocale(LC_CTYPE, "C.UTF-8");
        renderer_core::resources::Resources::init();
        renderer_core::image_cache::clear_image_cache();
    }

    TempDir dir;
};

} // namespace test_common
