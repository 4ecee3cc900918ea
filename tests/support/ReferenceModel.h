// The independent model of the tablet (tools/model/tablet_model.py, written from the behaviour
// description alone) as a source of expected values: its model table, and the messages it
// says one tablet sends for a virtual device file. Tests compare the add-on with it instead of
// restating the add-on's own table or formulas.
//
// Each call runs the model in a Python process and waits for it (a fraction of a second); the
// calling thread blocks meanwhile, nothing else is shared. Without a Python interpreter at
// build time reference_model_available() is false and the calls give empty results; tests then
// skip (GTEST_SKIP) rather than pass.
#pragma once

#include <SupportDefs.h>

#include <string>
#include <vector>

#include "MessageTable.h"

struct ReferenceModelRow {
	uint16 product;
	std::string name;
	float maxX;
	float maxY;
	uint32 family;
	int32 length;
	float jitterX; // the thresholds as the model computes them
	float jitterY;
};

bool reference_model_available();

// Every supported model, by product id; empty (with a gtest failure) when the model cannot run.
std::vector<ReferenceModelRow> reference_models();
const ReferenceModelRow* find_reference_model(const std::vector<ReferenceModelRow>& rows, uint16 product);

// What the model sends for the virtual device file text (its I: and E: lines, and M: lines
// for the modifiers), with the given double-click interval. Every field is given exactly,
// "when" included (the report's time).
std::vector<ExpectedMessage> reference_messages(const std::string& deviceFile, bigtime_t clickSpeed);
