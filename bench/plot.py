"""Draws how each server's cost grows with the size of the case, one curve per server.

Four panels in one PNG beside results.txt: LIST time against the entries listed, log-ins per
second against the clients logging in at once, memory per idle session and a new client's
log-in and download against the idle sessions held. Each point is the figure of the table
(the median of the runs); a server with no figure at a size has no point there.
"""

import matplotlib

matplotlib.use("Agg")  # no display: the picture goes to a file
import matplotlib.pyplot as plt  # noqa: E402  (after the back-end is chosen)

# (title, x axis, y axis, the sizes, the case key of a size, log y)
PANELS = [
    ("LIST of a folder (lower is better)", "entries", "ms", "list_counts", "list{}", True),
    ("log-ins per second (higher is better)", "clients at once", "log-ins/s", "login_clients",
     "logins{}", True),
    ("memory per idle session (lower is better)", "idle sessions", "KiB PSS", "idle_counts",
     "idle{}_pss", True),
    ("new client: log-in + 4 KiB download\nwhile the idle sessions are held (lower is better)",
     "idle sessions", "ms", "idle_counts", "idle{}_fresh", True),
]


def draw(path, cases, names, sizes, caption):
    """Writes the picture to path; sizes maps "list_counts" and the like to their sizes."""
    by_key = {c.key: c for c in cases}
    figure, axes = plt.subplots(2, 2, figsize=(12, 9))
    for axis, (title, x_label, y_label, sizes_key, key_pattern, log_y) in zip(axes.flat, PANELS):
        drawn = False
        for name in names:
            points = []
            for size in sizes[sizes_key]:
                case = by_key.get(key_pattern.format(size))
                value = case.figure(name) if case else None
                if value is not None:
                    points.append((size, value))
            if not points:
                continue
            drawn = True
            mine = name == "qntftpd"
            axis.plot([p[0] for p in points], [p[1] for p in points], marker="o",
                      linewidth=2.8 if mine else 1.4, zorder=3 if mine else 2, label=name)
        axis.set_title(title, fontsize=10)
        axis.set_xlabel(x_label)
        axis.set_ylabel(y_label)
        axis.set_xscale("log")
        if log_y and drawn:
            axis.set_yscale("log")
        axis.grid(True, which="both", alpha=0.3)
        if drawn:
            axis.legend(fontsize=8)
        else:
            axis.text(0.5, 0.5, "not measured", ha="center", va="center", transform=axis.transAxes)
    figure.suptitle(caption, fontsize=10)
    figure.tight_layout()
    figure.savefig(path, dpi=90)
    plt.close(figure)
