/*
 * Declares platformValue, the base value that tools.cpp and reader.cpp add to.
 */
#pragma once
int platformValue();
