// Pool, allocator and brigade helpers shared by the rewrite filter's unit tests.
#include "brigade_helpers.h"

#include <apr_general.h>

namespace rewrite_filter_test {
namespace {

// The static instance in SetUp runs apr_initialize on the first test only, and apr_terminate when
// the process exits.
struct AprRuntime {
    AprRuntime() { apr_initialize(); }
    ~AprRuntime() { apr_terminate(); }
};

}  // namespace

void BrigadeTest::SetUp() {
    static AprRuntime runtime;
    // When pool creation fails, ASSERT_EQ ends SetUp before the allocator is made from a null
    // pool.
    ASSERT_EQ(apr_pool_create(&pool_, nullptr), APR_SUCCESS);
    allocator_ = apr_bucket_alloc_create(pool_);
}

// The allocator and every brigade and bucket the helpers make belong to the pool, so destroying it
// frees them all, and tests free nothing themselves.
void BrigadeTest::TearDown() { apr_pool_destroy(pool_); }

apr_bucket_brigade* BrigadeTest::brigade() const { return apr_brigade_create(pool_, allocator_); }

apr_bucket* BrigadeTest::heap_bucket(const std::string& text) const {
    // A null free function makes APR copy the text onto the heap, so the bucket outlives the
    // string it was made from.
    return apr_bucket_heap_create(text.data(), text.size(), nullptr, allocator_);
}

apr_bucket_brigade* BrigadeTest::brigade_of(const std::vector<std::string>& pieces) const {
    return brigade_of(pieces, [this](const std::string& text) { return heap_bucket(text); });
}

apr_bucket_brigade* BrigadeTest::brigade_of(const std::vector<std::string>& pieces,
                                            const std::function<apr_bucket*(const std::string&)>& make_data) const {
    apr_bucket_brigade* result = brigade();
    for (const auto& piece : pieces) {
        // A piece that equals a marker always becomes a metadata bucket, so a data bucket holding
        // exactly "<EOS>" or "<FLUSH>" cannot be built this way.
        if (piece == EOS_MARK) {
            APR_BRIGADE_INSERT_TAIL(result, apr_bucket_eos_create(allocator_));
        } else if (piece == FLUSH_MARK) {
            APR_BRIGADE_INSERT_TAIL(result, apr_bucket_flush_create(allocator_));
        } else {
            APR_BRIGADE_INSERT_TAIL(result, make_data(piece));
        }
    }
    return result;
}

std::vector<std::string> bucket_texts(apr_bucket_brigade* brigade) {
    std::vector<std::string> texts;
    for (apr_bucket* bucket = APR_BRIGADE_FIRST(brigade); bucket != APR_BRIGADE_SENTINEL(brigade);
         bucket = APR_BUCKET_NEXT(bucket)) {
        if (APR_BUCKET_IS_EOS(bucket)) {
            texts.push_back(EOS_MARK);
        } else if (APR_BUCKET_IS_FLUSH(bucket)) {
            texts.push_back(FLUSH_MARK);
        } else {
            const char* data = nullptr;
            apr_size_t length = 0;
            // A failed read is reported through EXPECT_EQ, but whatever data and length it left
            // are still appended, so the loop goes on.
            EXPECT_EQ(apr_bucket_read(bucket, &data, &length, APR_BLOCK_READ), APR_SUCCESS);
            texts.emplace_back(data, length);
        }
    }
    return texts;
}

// Every text equal to a marker is dropped, including one that came from a data bucket.
std::string flatten(apr_bucket_brigade* brigade) {
    std::string all;
    for (const auto& text : bucket_texts(brigade)) {
        if (text != EOS_MARK && text != FLUSH_MARK) {
            all += text;
        }
    }
    return all;
}

}  // namespace rewrite_filter_test
