"""A tour of drem: what each submodule offers (``python -m drem.demo``)."""

import drem


def main() -> None:
    print(f"drem {drem.__version__}: numerics for network models of coded discourse data\n")
    for name in drem.__all__:
        submodule = getattr(drem, name)
        print(f"drem.{name}: {submodule.__doc__}")
        for attr, value in vars(submodule).items():
            if not attr.startswith("_") and callable(value):
                print(f"    {attr}")
    print("\nExample: the pairs of 4 codes in upper-triangle order")
    print(drem.adjacency.connection_indices(4))


if __name__ == "__main__":
    main()
