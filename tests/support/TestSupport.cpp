// Helpers shared by the test programs live beside this file.
