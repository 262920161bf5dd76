"""Main job of the kit. For now: build a test frame and show what the module offers."""
import tamsio_api

f = tamsio_api.create_test_frame() if hasattr(tamsio_api, "create_test_frame") else None
print(tamsio_api.__doc__ or "tamsio_api loaded")
if f is not None:
    print(f)
