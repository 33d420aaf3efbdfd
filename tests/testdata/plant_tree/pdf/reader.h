/*
 * Declares readerValue, which reader_test.cpp checks against the expected value 3.
 */
#pragma once
int readerValue();
