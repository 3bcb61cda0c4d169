// C++ objects that live as long as an APR pool: built in its memory, destroyed by its cleanup.
#pragma once

#include <apr_pools.h>

#include <new>
#include <utility>

namespace quenlo {

template <typename T>
apr_status_t destroy_object(void* data) {
    static_cast<T*>(data)->~T();
    return APR_SUCCESS;
}

template <typename T, typename... Args>
T* make_in_pool(apr_pool_t* pool, Args&&... args) {
    void* memory = apr_palloc(pool, sizeof(T));
    T* object = new (memory) T(std::forward<Args>(args)...);
    apr_pool_cleanup_register(pool, object, destroy_object<T>, apr_pool_cleanup_null);
    return object;
}

}  // namespace quenlo
