// input-host's catalogue of tablets and the udev rule of the package agree with the add-on:
// every product id the add-on takes, and no other, is in both, with the add-on's extent.
#include <Device.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "TabletCatalog.h"
#include "TabletFiles.h"
#include "TabletTestAccess.h"

namespace {

// The product ids the add-on takes, among 0x0000 to 0x00ff, with the extent it gives each.
std::map<uint16, std::pair<float, float>> taken_products()
{
	std::map<uint16, std::pair<float, float>> taken;
	for (uint32 product = 0; product <= 0xff; product++) {
		TabletFile file(TabletFile::Ids(0x056a, uint16(product)));
		USBDevice device(file.Path());
		if (device.InitCheck() != B_OK) {
			ADD_FAILURE() << "product " << product << " does not open";
			continue;
		}
		WacomTablet tablet(nullptr);
		if (tablet.SetTo(&device) == B_OK) {
			TabletState state = WacomTabletTestAccess::State(tablet);
			taken[uint16(product)] = {state.maxX, state.maxY};
		}
	}
	return taken;
}

} // namespace

TEST(Catalog, AgreesWithTheAddOnAndTheUdevRule)
{
	std::map<uint16, std::pair<float, float>> taken = taken_products();
	ASSERT_EQ(taken.size(), 20u);

	std::map<uint16, std::pair<float, float>> catalogue;
	for (const TabletModelInfo& model : tablet_models())
		catalogue[model.product] = {model.extentX, model.extentY};
	EXPECT_EQ(catalogue, taken);
	EXPECT_EQ(find_tablet_model(0x056a, 0x0042)->extentX, 20320);
	EXPECT_EQ(find_tablet_model(0x056b, 0x0042), nullptr);

	std::ifstream rule(std::string(WACOM_SOURCE_DIR) + "/packaging/udev/70-wacom-usb-tablet.rules");
	std::stringstream text;
	text << rule.rdbuf();
	std::smatch match;
	std::string contents = text.str();
	ASSERT_TRUE(std::regex_search(
	    contents, match, std::regex("ATTR\\{idVendor\\}==\"056a\", ATTR\\{idProduct\\}==\"([0-9a-f|]+)\"")))
	    << contents;
	std::set<uint16> listed;
	std::string ids = match[1];
	for (size_t at = 0; at < ids.size(); at += 5)
		listed.insert(uint16(std::stoul(ids.substr(at, 4), nullptr, 16)));
	std::set<uint16> expected;
	for (const auto& [product, extent] : taken)
		expected.insert(product);
	EXPECT_EQ(listed, expected);
	EXPECT_NE(contents.find("TAG+=\"uaccess\""), std::string::npos);
}
