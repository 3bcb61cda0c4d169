// APR for the fuzz targets: started once per process, and a pool of its own for every input, so that
// nothing one input allocates survives into the next.
#pragma once

#include <apr_general.h>
#include <apr_pools.h>

class InputPool {
public:
    InputPool() { apr_pool_create(&pool_, root()); }
    ~InputPool() { apr_pool_destroy(pool_); }
    InputPool(const InputPool&) = delete;
    InputPool& operator=(const InputPool&) = delete;

    apr_pool_t* get() const { return pool_; }

private:
    static apr_pool_t* root() {
        static apr_pool_t* const pool = [] {
            apr_initialize();
            apr_pool_t* created = nullptr;
            apr_pool_create(&created, nullptr);
            return created;
        }();
        return pool;
    }

    apr_pool_t* pool_ = nullptr;
};
