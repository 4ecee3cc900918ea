// Where input-host looks for its add-on: beside itself (a build tree) first, then in the
// add-on directory of the installation it belongs to, wherever that was installed.
#include "AddOnLocation.h"

#include <gtest/gtest.h>

#include "TempDir.h"

TEST(AddOnLocation, BesideTheProgramThenTheInstalledAddOnDirectory)
{
	TempDir root;
	const std::string installed = "usr/lib/wacom-tablet-addon/add-ons/input_server/devices";
	ASSERT_TRUE(root.MakeDirectories("usr/bin"));
	ASSERT_TRUE(root.MakeDirectories(installed));
	std::string program = root.Child("usr/bin/input-host");

	// Neither: the place beside the program, which the error then names.
	EXPECT_EQ(add_on_path_for(program), root.Child("usr/bin/wacom_tablet.so"));

	ASSERT_TRUE(root.WriteFile(installed + "/wacom_tablet.so", "add-on"));
	EXPECT_EQ(add_on_path_for(program), root.Child(installed + "/wacom_tablet.so"));

	ASSERT_TRUE(root.WriteFile("usr/bin/wacom_tablet.so", "add-on of a build tree"));
	EXPECT_EQ(add_on_path_for(program), root.Child("usr/bin/wacom_tablet.so"));
}
