// The channel extension of the plug-in interface keeps the old records as its first part, so that a
// plug-in built against the old header reads the longer records unchanged.
#include <gtest/gtest.h>

#include <cstddef>

#include "quenlo_plugin.h"

extern "C" const PluginDescriptor* channel_services_check_init(void);
extern "C" size_t channel_services_check_descriptor_size(void);

namespace {

TEST(ChannelServices, ExtendedRecordsStartWithTheOldOnes) {
    EXPECT_EQ(offsetof(QuenloChannelConnectionServices, base), 0u);
    EXPECT_EQ(offsetof(QuenloChannelConnectionServices, channels), sizeof(ConnectionServices));
    EXPECT_EQ(offsetof(QuenloChannelPluginDescriptor, base), 0u);
    EXPECT_EQ(offsetof(QuenloChannelPluginDescriptor, child_start), sizeof(PluginDescriptor));

    // The C plug-in sees the same layout as C++.
    const PluginDescriptor* descriptor = channel_services_check_init();
    EXPECT_EQ(descriptor->interface_version, QUENLO_PLUGIN_INTERFACE_VERSION_CHANNELS);
    EXPECT_EQ(descriptor->record_size, sizeof(QuenloChannelPluginDescriptor));
    EXPECT_EQ(channel_services_check_descriptor_size(), sizeof(QuenloChannelPluginDescriptor));
    EXPECT_NE(reinterpret_cast<const QuenloChannelPluginDescriptor*>(descriptor)->child_start, nullptr);
}

}  // namespace
