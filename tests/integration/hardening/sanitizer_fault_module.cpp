// Test-only module: commits a memory or arithmetic fault on request, so that the tests can show a
// sanitizer report from inside httpd reaching the test that caused it. Never load it anywhere else.
#include <httpd.h>
#include <http_config.h>
#include <http_protocol.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

// Holds the block the "leak" fault loses, so that the compiler cannot drop the allocation.
void* volatile last_block = nullptr;

int fault_handler(request_rec* r) {
    if (r->handler == nullptr || std::strcmp(r->handler, "sanitizer-fault") != 0) {
        return DECLINED;
    }
    const std::string_view query = r->args != nullptr ? r->args : "";
    // Volatile operands keep the compiler from seeing (and dropping, or refusing) the fault.
    if (query == "heap") {
        volatile std::size_t size = 16;
        char* block = static_cast<char*>(std::calloc(1, size));
        volatile char past_end = block[size];
        (void)past_end;
        std::free(block);
    } else if (query == "overflow") {
        volatile int largest = INT_MAX;
        volatile int one = 1;
        volatile int sum = largest + one;
        (void)sum;
    } else if (query == "leak") {
        last_block = std::malloc(64);
        last_block = nullptr;
    } else if (query == "race") {
        int shared = 0;
        std::thread other([&shared] { ++shared; });
        ++shared;
        other.join();
    }
    ap_set_content_type(r, "text/plain");
    ap_rputs("survived\n", r);
    return OK;
}

void register_hooks(apr_pool_t*) { ap_hook_handler(fault_handler, nullptr, nullptr, APR_HOOK_MIDDLE); }

}  // namespace

extern "C" {
__attribute__((visibility("default"))) module AP_MODULE_DECLARE_DATA sanitizer_fault_module = {
    STANDARD20_MODULE_STUFF, nullptr, nullptr, nullptr, nullptr, nullptr, register_hooks, AP_MODULE_FLAG_NONE,
};
}
