"""Main job of the kit. For now: build a synthetic test frame and show what the
frame class offers (a later version streams a simulated sensor on loopback)."""
import tamsio_api


def main():
    frame = tamsio_api.create_test_frame(timestamp_seconds=1_700_000_000, frame_index=1, drop_center=True)
    print(frame)
    print()
    frame.describe()
    print()
    print("Column arrays (float32):")
    for name in ("xyz", "valid_xyz", "spherical", "points", "points_extended", "special_test"):
        columns_method = name.removeprefix("valid_") + "_columns"
        columns = getattr(tamsio_api.TamsioFrame, columns_method)()
        print(f"  {name + '()':24} {str(getattr(frame, name)().shape):14} {', '.join(columns)}")
    print(f"\n  {frame.n_valid_points} of {frame.n_points} points valid; the centre of the view is blanked.")


if __name__ == "__main__":
    main()
