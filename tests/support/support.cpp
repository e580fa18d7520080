// Test support library: clip writer, lossless-JPEG encoder and mount helpers live here.
