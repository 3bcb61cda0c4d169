// Real APR pools, allocators and brigades for the rewrite filter's unit tests.
#pragma once

#include <apr_buckets.h>
#include <apr_pools.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace rewrite_filter_test {

// A marker for the end-of-stream bucket in a list of bucket contents.
inline const std::string EOS_MARK = "<EOS>";
inline const std::string FLUSH_MARK = "<FLUSH>";

// Gives each test its own pool and bucket allocator (APR initialised once per process).
class BrigadeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    apr_bucket_brigade* brigade() const;
    // A brigade of heap buckets with the given contents; EOS_MARK and FLUSH_MARK make metadata buckets.
    apr_bucket_brigade* brigade_of(const std::vector<std::string>& pieces) const;
    // The same with data buckets made by `make_data`.
    apr_bucket_brigade* brigade_of(const std::vector<std::string>& pieces,
                                   const std::function<apr_bucket*(const std::string&)>& make_data) const;
    apr_bucket* heap_bucket(const std::string& text) const;

    apr_pool_t* pool_ = nullptr;
    apr_bucket_alloc_t* allocator_ = nullptr;
};

// The contents of every bucket, in order, with metadata buckets as their markers.
std::vector<std::string> bucket_texts(apr_bucket_brigade* brigade);
// All data bytes of a brigade.
std::string flatten(apr_bucket_brigade* brigade);

}  // namespace rewrite_filter_test
