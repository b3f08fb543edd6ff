/*
 * Allocates and frees the byte array behind the window.
 */
#include "IoBuffer.h"

IoBuffer::IoBuffer(unsigned int size)
    : data(new uint8_t[size]), capacity(size), start(0), end(size) {}

IoBuffer::~IoBuffer() { delete[] data; }

void IoBuffer::reset(unsigned int size) {
    // Allocated before the old array is freed, so a throwing new leaves the buffer unchanged.
    uint8_t* fresh = new uint8_t[size];
    delete[] data;
    data = fresh;
    capacity = size;
    start = 0;
    end = size;
}
