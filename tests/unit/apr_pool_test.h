// A fresh APR pool for each unit test of a core that allocates from one, and APR string arrays as vectors.
#pragma once

#include <apr_general.h>
#include <apr_pools.h>
#include <apr_tables.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace unit_test {

class AprPoolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { apr_initialize(); }
    void SetUp() override { apr_pool_create(&pool_, nullptr); }
    void TearDown() override { apr_pool_destroy(pool_); }

    apr_pool_t* pool_ = nullptr;
};

// The strings of an array of `const char*`; none for a null array.
inline std::vector<std::string> strings_of(const apr_array_header_t* list) {
    std::vector<std::string> out;
    for (int i = 0; list != nullptr && i < list->nelts; ++i) {
        out.emplace_back(APR_ARRAY_IDX(list, i, const char*));
    }
    return out;
}

}  // namespace unit_test
