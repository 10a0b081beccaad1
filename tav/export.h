// Visibility of the few names that leave libkacredbox.so.1.
//
// The library is compiled with hidden visibility; a class marked KA_EXPORT
// gets default visibility so that its run-time type information can be
// exported. store/kacredbox.map then lets exactly the entry point and those
// type descriptors through, and keeps every member function local.
#pragma once

#define KA_EXPORT __attribute__((visibility("default")))
