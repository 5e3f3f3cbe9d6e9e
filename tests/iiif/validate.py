"""The IIIF Image API validator against the image routes.

  validate.py image OUT    writes the image the validator's checks expect:
                           1000 by 1000 pixels in 10 by 10 squares of the
                           colours of its own table
  validate.py run ARGS...  runs the validator's command line with ARGS,
                           sending the bearer token of VYRO_TOKEN with every
                           request (the routes answer only a caller with
                           access to the file)
"""
import os
import runpy
import sys

import iiif_validator.validator as validator


def image(out):
    from PIL import Image, ImageDraw

    colours = validator.ValidationInfo().colorInfo
    img = Image.new("RGB", (1000, 1000))
    draw = ImageDraw.Draw(img)
    for x in range(10):
        for y in range(10):
            draw.rectangle([x * 100, y * 100, x * 100 + 99, y * 100 + 99], fill=colours[x][y])
    img.save(out)


def run(args):
    token = os.environ["VYRO_TOKEN"]
    plain = validator.urlopen

    def urlopen(req, *a, **kw):
        req.add_header("Authorization", "Bearer " + token)
        return plain(req, *a, **kw)

    validator.urlopen = urlopen
    script = os.path.join(os.path.dirname(sys.executable), "iiif-validate.py")
    sys.argv = [script] + args
    runpy.run_path(script, run_name="__main__")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "image":
        image(sys.argv[2])
    elif len(sys.argv) > 2 and sys.argv[1] == "run":
        run(sys.argv[2:])
    else:
        sys.exit(__doc__)
