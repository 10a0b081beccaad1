// The shared object is made of the kastore and katav archives alone.
