// The first layer built in a process gets the documented first weights, whatever seeded layers came before it.
#include <gtest/gtest.h>

#include "nn/dense/linear.hpp"

namespace tavik {
namespace {

TEST(FreshProcessTest, FirstLinearWeights) {
    {
        const InitGeneratorScope seeded(7);  // a seeded model before it draws nothing from the shared generator
        Linear ignored(4, 4);
    }
    Linear layer(4, 4);
    EXPECT_FLOAT_EQ(std::sqrt(6.0f / 8.0f), 0.8660254f);
    EXPECT_EQ(static_cast<float>(1608637542u) * 0x1p-32f, 0.37454012f);
    EXPECT_EQ(layer.weight.data[0], -0.21730289f);
    // The next draws are the generator's published second to fourth outputs.
    std::mt19937 reference(42);
    for (float w : layer.weight.data) {
        const float u = static_cast<float>(reference()) * 0x1p-32f;
        EXPECT_EQ(w, std::fma(2.0f * 0.8660254f, u, -0.8660254f));
    }
    std::mt19937 published(42);
    EXPECT_EQ(published(), 1608637542u);
    EXPECT_EQ(published(), 3421126067u);
    EXPECT_EQ(published(), 4083286876u);
    EXPECT_EQ(published(), 787846414u);
}

}  // namespace
}  // namespace tavik
