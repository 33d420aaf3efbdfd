/*
 * Declares toolsValue; reader.cpp includes this header only when PLANT is defined.
 */
#pragma once
int toolsValue();
